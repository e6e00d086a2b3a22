// The name table behind StringName: a mutex-guarded hash of entries chained per bucket, keyed by the
// text's hash. Names are made on several threads (the bridge's workers), and a name made from text
// already in the table only finds its entry and counts it.
#include <godot_cpp/variant/variant.hpp>

#include <mutex>
#include <type_traits>

namespace godot
{
struct StringName::Table {
    std::mutex mutex;
    Entry **buckets = nullptr; // mask + 1 chains, allocated with the first entry
    size_t mask = 0;
    size_t count = 0;

    // The entry of the text of p_length code points with hash p_hash, counted once more, or a new one
    // holding p_make()'s text. p_equal compares an entry's text (of that length) with the one sought.
    template <typename Equal, typename Make>
    Entry *intern(uint32_t p_hash, size_t p_length, const Equal &p_equal, const Make &p_make, bool p_static)
    {
        std::lock_guard<std::mutex> lock(mutex);
        Entry *found = nullptr;
        if (buckets) {
            for (Entry *entry = buckets[p_hash & mask]; entry; entry = entry->next) {
                if (entry->hash == p_hash && static_cast<size_t>(entry->text.length()) == p_length && p_equal(entry->text.ptr())) {
                    found = entry;
                    break;
                }
            }
        }
        if (found) {
            found->refs.fetch_add(1, std::memory_order_relaxed);
        } else {
            if (count >= mask + 1 || !buckets) {
                grow();
            }
            found = new Entry{{1}, p_hash, p_make(), nullptr, false};
            Entry *&head = buckets[p_hash & mask];
            found->next = head;
            head = found;
            ++count;
        }
        // A static name keeps its entry for the process: the table holds one reference of its own.
        if (p_static && !found->is_static) {
            found->is_static = true;
            found->refs.fetch_add(1, std::memory_order_relaxed);
        }
        return found;
    }

    // Doubles the chains (a load of one entry a chain at most); called with the mutex held.
    void grow()
    {
        const size_t size = buckets ? (mask + 1) * 2 : 256;
        Entry **grown = new Entry *[size]();
        for (size_t i = 0; buckets && i <= mask; ++i) {
            for (Entry *entry = buckets[i]; entry;) {
                Entry *next = entry->next;
                Entry *&head = grown[entry->hash & (size - 1)];
                entry->next = head;
                head = entry;
                entry = next;
            }
        }
        delete[] buckets;
        buckets = grown;
        mask = size - 1;
    }

    // Called with the mutex held.
    void unlink(Entry *p_entry)
    {
        for (Entry **link = &buckets[p_entry->hash & mask]; *link; link = &(*link)->next) {
            if (*link == p_entry) {
                *link = p_entry->next;
                --count;
                return;
            }
        }
    }
};

// Never destroyed, so names held by other static objects stay valid at exit; the entries still named
// then stay reachable from here.
static_assert(std::is_trivially_destructible_v<std::mutex>);
constinit StringName::Table StringName::table;

StringName::StringName(const char *p_name, bool p_static)
{
    if (!p_name || !*p_name) {
        return;
    }
    // The text's hash as String::hash computes it (narrow text is Latin-1), without making the String.
    uint32_t hash = 5381;
    size_t length = 0;
    for (; p_name[length]; ++length) {
        hash = (hash << 5) + hash + static_cast<unsigned char>(p_name[length]);
    }
    const auto equal = [p_name, length](const char32_t *p_text) {
        for (size_t i = 0; i < length; ++i) {
            if (p_text[i] != static_cast<unsigned char>(p_name[i])) {
                return false;
            }
        }
        return true;
    };
    entry = table.intern(hash, length, equal, [p_name] { return String(p_name); }, p_static);
}

StringName::StringName(const String &p_name)
{
    if (p_name.is_empty()) {
        return;
    }
    const std::u32string_view text = p_name.view();
    const auto equal = [text](const char32_t *p_text) {
        for (size_t i = 0; i < text.size(); ++i) {
            if (p_text[i] != text[i]) {
                return false;
            }
        }
        return true;
    };
    entry = table.intern(p_name.hash(), text.size(), equal, [&p_name] { return p_name; }, false);
}

void StringName::release_last(Entry *p_entry)
{
    {
        std::lock_guard<std::mutex> lock(table.mutex);
        // Another thread may have found the entry since the count was read: only the last one unlinks.
        if (p_entry->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) {
            return;
        }
        table.unlink(p_entry);
    }
    delete p_entry;
}
} // namespace godot
