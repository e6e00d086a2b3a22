/*
 * Wraps std::list behind the method names the engine uses, with begin and end passed through so
 * that range-for works. Elements are copied in, and adding one leaves existing iterators and
 * references valid, as std::list guarantees.
 */
#pragma once

#include <list>
#include <utility>

namespace godot
{
// The engine's linked list, as far as property lists use it.
template <typename T>
class List
{
public:
    using iterator = typename std::list<T>::iterator;
    using const_iterator = typename std::list<T>::const_iterator;

    void push_back(const T &p_value) { items.push_back(p_value); }
    void push_front(const T &p_value) { items.push_front(p_value); }
    int size() const { return static_cast<int>(items.size()); }
    bool is_empty() const { return items.empty(); }
    void clear() { items.clear(); }
    // The list must not be empty here or in back(); check is_empty() first.
    T &front() { return items.front(); }
    T &back() { return items.back(); }
    iterator begin() { return items.begin(); }
    iterator end() { return items.end(); }
    const_iterator begin() const { return items.begin(); }
    const_iterator end() const { return items.end(); }

private:
    std::list<T> items;
};
} // namespace godot
