/*
 * Stores a table as two parallel vectors, where mKeys[i] and mValues[i] form entry i, so a change
 * to one vector has to be matched in the other. Single puts search the keys linearly through
 * indexOf, then overwrite in place or append. Bulk work goes through takePairs, which moves
 * ready-made pairs in, or mergeFrom, which tidies entries already appended at the end; both can
 * build a temporary KeyIndex to avoid comparing keys pairwise. That index lives for one call, and
 * the table itself keeps no hashes. The single-entry put and append paths check whether an
 * argument lies inside the table before they change it.
 */
#include "common/Hashtable.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <new>

#include "common/MemoryManagement/Allocate.h"

namespace Quarnel::Common
{
    namespace
    {
        // True when p points at an element of v: such an argument must be copied before the
        // vector changes.
        bool isElementOf(JVector<Object> const& v, Object const* p)
        {
            Object const* first = v.getCArray();
            if (!first || !v.getSize())
                return false;
            // These function objects give a total order even for pointers into unrelated arrays,
            // where the built-in < promises none. The range is half open: with 3 elements, first +
            // 3 is already outside.
            std::less_equal<Object const*> le;
            std::less<Object const*> lt;
            return le(first, p) && lt(p, first + v.getSize());
        }

        // Folds v into h; the shifted copies of h make the result depend on the order in which
        // values are folded in.
        std::size_t mix(std::size_t h, std::uint64_t v)
        {
            h ^= static_cast<std::size_t>(v) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
            return h;
        }

        // Keys that keyHash covers; the others are found by comparing.
        bool hasKeyHash(Object const& key)
        {
            // Arrays and keys without data are left to comparison, which is also why keyHash can
            // read through the data pointer without checking it.
            if (key.getDimensions() != 0 || !key.getData())
                return false;
            switch (key.getType())
            {
            case TypeCode::BOOLEAN:
            case TypeCode::BYTE:
            case TypeCode::SHORT:
            case TypeCode::INTEGER:
            case TypeCode::LONG:
            case TypeCode::FLOAT:
            case TypeCode::DOUBLE:
            case TypeCode::STRING:
                return true;
            default:
                return false;
            }
        }

        // A hash that equal keys (Object==) share, for keys with hasKeyHash.
        std::size_t keyHash(Object const& key)
        {
            unsigned char const type = key.getType();
            void const* data = key.getData();
            // The type goes in first, so the int 1 and the short 1, which are different keys,
            // start from different hashes.
            std::size_t h = mix(0, type);
            switch (type)
            {
            case TypeCode::BOOLEAN:
                // Any non-zero byte hashes as true, so two true values stored as different bytes
                // still share a hash.
                return mix(h, *static_cast<unsigned char const*>(data) != 0);
            case TypeCode::BYTE:
                return mix(h, *static_cast<unsigned char const*>(data));
            case TypeCode::SHORT:
            {
                std::uint16_t v;
                std::memcpy(&v, data, sizeof v);
                return mix(h, v);
            }
            case TypeCode::INTEGER:
            {
                std::uint32_t v;
                std::memcpy(&v, data, sizeof v);
                return mix(h, v);
            }
            case TypeCode::LONG:
            {
                std::uint64_t v;
                std::memcpy(&v, data, sizeof v);
                return mix(h, v);
            }
            case TypeCode::FLOAT:
            case TypeCode::DOUBLE:
            {
                // Both widths are hashed as double; a float and a double of equal value are still
                // told apart by the type mixed in above.
                double v =
                    type == TypeCode::FLOAT ? *static_cast<float const*>(data) : *static_cast<double const*>(data);
                // 0.0 and -0.0 are equal keys; a NaN equals nothing, so any hash does.
                if (v == 0.0)
                    v = 0.0;
                std::uint64_t bits;
                std::memcpy(&bits, &v, sizeof bits);
                return mix(h, bits);
            }
            default:
            {
                // Strings compare by length and by text up to the first terminator.
                JString const& text = *static_cast<JString const*>(data);
                h = mix(h, text.length());
                // The loop must not read past the terminator: two texts of equal length that
                // differ only after an embedded terminator are equal keys and need the same hash.
                for (wchar_t const* c = text.cstr(); *c; ++c)
                    h = (h ^ static_cast<std::uint32_t>(*c)) * 0x100000001B3ull;
                return h;
            }
            }
        }

        // Open addressing over the slots of the keys put so far.
        class KeyIndex
        {
        public:
            // Picks a power of two of at least twice count, so hash & mMask is a valid position
            // and at least half the entries stay free while no more than count keys are added. For
            // count 20 the size goes 16, 32, 64 and stops, since 64 is not below 40; mMask is then
            // 63.
            explicit KeyIndex(unsigned int count)
            {
                unsigned int n = 16;
                while (n < 2 * count)
                    n *= 2;
                mMask = n - 1;
                // findOrAdd takes a slotPlusOne of 0 as a free entry, so the array has to start
                // out zeroed.
                mpEntries = MemoryManagement::allocateArray<Entry>(n);
            }
            ~KeyIndex() { MemoryManagement::deallocateArray(mpEntries); }
            KeyIndex(KeyIndex const&) = delete;
            KeyIndex& operator=(KeyIndex const&) = delete;

            // The slot of an equal key, or -1 after remembering slot for it.
            int findOrAdd(JVector<Object> const& keys, Object const& key, std::size_t hash, unsigned int slot)
            {
                // Linear probing that wraps round through the mask. The loop has no other bound
                // than meeting an equal key or a free entry, so it depends on the spare room the
                // constructor leaves.
                for (std::size_t i = hash & mMask;; i = (i + 1) & mMask)
                {
                    Entry& e = mpEntries[i];
                    if (!e.slotPlusOne)
                    {
                        // Only the slot number is remembered, not the key, so the caller must have
                        // the key in keys[slot] before the next call. Adding 1 tells slot 0 from a
                        // free entry.
                        e.slotPlusOne = slot + 1;
                        e.hash = hash;
                        return -1;
                    }
                    // Comparing the full hashes first skips the Object comparison for different
                    // keys that merely share a run of entries. A NaN fails the comparison even
                    // against itself, so each one gets its own slot.
                    if (e.hash == hash && keys[e.slotPlusOne - 1] == key)
                        return static_cast<int>(e.slotPlusOne - 1);
                }
            }

        private:
            struct Entry
            {
                std::size_t hash;
                unsigned int slotPlusOne;
            };
            Entry* mpEntries;
            std::size_t mMask;
        };
    } // namespace

    Hashtable::Hashtable() = default;

    Hashtable::Hashtable(Hashtable const& toCopy) = default;

    Hashtable::Hashtable(Hashtable&& toMove) noexcept : AssociativeContainerBase(static_cast<Hashtable&&>(toMove)) {}

    Hashtable::~Hashtable() = default;

    Hashtable& Hashtable::operator=(Hashtable&& toMove) noexcept
    {
        AssociativeContainerBase::operator=(static_cast<AssociativeContainerBase&&>(toMove));
        return *this;
    }

    Hashtable& Hashtable::operator=(Hashtable const& toCopy)
    {
        if (this == &toCopy)
            return *this;
        // An empty table has no entry the source could sit in and is assigned directly. Otherwise
        // the copy is complete before the old entries go, so an exception while copying leaves
        // them in place.
        if (getSize())
        {
            // The source may be nested inside one of the entries about to be replaced.
            Hashtable fresh(toCopy);
            AssociativeContainerBase::operator=(static_cast<AssociativeContainerBase&&>(fresh));
        }
        else
            AssociativeContainerBase::operator=(toCopy);
        return *this;
    }

    // Gives the first match in insertion order, or -1. A key that is not equal to itself, such as
    // a NaN, is never found.
    int Hashtable::indexOf(Object const& key) const
    {
        for (unsigned int i = 0; i < mKeys.getSize(); ++i)
            if (mKeys[i] == key)
                return static_cast<int>(i);
        return -1;
    }

    void Hashtable::putImplementation(Object const& key, Object const& value)
    {
        if (key.getType() == TypeCode::EG_NULL)
            return;
        // Growing or overwriting a vector could destroy an argument that lives in it. The copies
        // below are locals, so the nested call does not enter this branch again.
        if (isElementOf(mKeys, &key) || isElementOf(mValues, &key) || isElementOf(mKeys, &value) ||
            isElementOf(mValues, &value))
        {
            Object keyCopy(key);
            Object valueCopy(value);
            putImplementation(keyCopy, valueCopy);
            return;
        }
        int index = indexOf(key);
        if (index >= 0)
        {
            // The key is replaced along with the value because equal keys need not be identical:
            // putting -0.0 over 0.0 leaves -0.0 stored.
            mKeys.setElementAt(key, static_cast<unsigned int>(index));
            mValues.setElementAt(value, static_cast<unsigned int>(index));
            return;
        }
        mKeys.addElement(key);
        mValues.addElement(value);
    }

    // Serves both moving overloads of put. For an rvalue key KK is Object and the casts below move
    // it; for a const key KK is Object const& and the same casts copy it.
    template <typename KK, typename VV> void Hashtable::putEntry(KK&& key, VV&& value)
    {
        if (key.getType() == TypeCode::EG_NULL)
            return;
        if (isElementOf(mKeys, &key) || isElementOf(mValues, &key) || isElementOf(mKeys, &value) ||
            isElementOf(mValues, &value))
        {
            // Taken from this table itself: copy, leaving the table as it was.
            putImplementation(key, value);
            return;
        }
        int index = indexOf(key);
        if (index >= 0)
        {
            mKeys[static_cast<unsigned int>(index)] = static_cast<KK&&>(key);
            mValues[static_cast<unsigned int>(index)] = static_cast<VV&&>(value);
            return;
        }
        mKeys.addElement(static_cast<KK&&>(key));
        mValues.addElement(static_cast<VV&&>(value));
    }

    void Hashtable::put(Object&& key, Object&& value)
    {
        putEntry(static_cast<Object&&>(key), static_cast<Object&&>(value));
    }

    void Hashtable::put(Object const& key, Object&& value)
    {
        putEntry(key, static_cast<Object&&>(value));
    }

    void Hashtable::replaceAt(unsigned int index, Object&& key, Object const& value)
    {
        // The value is copied before the key changes: it may be that key.
        mValues[index] = value;
        mKeys[index] = static_cast<Object&&>(key);
    }

    void Hashtable::replaceAt(unsigned int index, Object&& key, Object&& value)
    {
        // Moving a value out of the table would empty the entry it belongs to. The cast to a const
        // reference selects the copying overload.
        if (isElementOf(mKeys, &value) || isElementOf(mValues, &value))
        {
            // Taken from this table itself: copy, leaving the table as it was.
            replaceAt(index, static_cast<Object&&>(key), static_cast<Object const&>(value));
            return;
        }
        mValues[index] = static_cast<Object&&>(value);
        mKeys[index] = static_cast<Object&&>(key);
    }

    // Does not search for the key, so the caller must know that it is absent; the put templates
    // call it only after find returned -1.
    void Hashtable::appendEntry(Object&& key, Object const& value)
    {
        if (isElementOf(mKeys, &value))
        {
            // Growing the keys would move the value away.
            Object copy(value);
            appendEntry(static_cast<Object&&>(key), static_cast<Object&&>(copy));
            return;
        }
        // An element of the values survives the values' own growth.
        mValues.addElement(value);
        mKeys.addElement(static_cast<Object&&>(key));
    }

    void Hashtable::appendEntry(Object&& key, Object&& value)
    {
        // The const overload copies the value; if the value sits among the keys it comes back here
        // with a local copy, which passes this test, so the two overloads cannot call each other
        // endlessly.
        if (isElementOf(mKeys, &value) || isElementOf(mValues, &value))
        {
            appendEntry(static_cast<Object&&>(key), static_cast<Object const&>(value));
            return;
        }
        mValues.addElement(static_cast<Object&&>(value));
        mKeys.addElement(static_cast<Object&&>(key));
    }

    bool Hashtable::holds(Object const* p) const
    {
        return isElementOf(mKeys, p) || isElementOf(mValues, p);
    }

    // Moves one pair into entry index, or appends it when index is negative. Both objects must lie
    // outside the table, since nothing here checks for that.
    void Hashtable::takePair(Object& key, Object& value, int index)
    {
        if (index >= 0)
        {
            Object& storedKey = mKeys[static_cast<unsigned int>(index)];
            Object& storedValue = mValues[static_cast<unsigned int>(index)];
            // Destroying and rebuilding in place uses the move constructor instead of assignment.
            // Nothing may throw between the two steps, or the vector would later destroy the same
            // object twice.
            storedKey.~Object();
            ::new (static_cast<void*>(&storedKey)) Object(static_cast<Object&&>(key));
            storedValue.~Object();
            ::new (static_cast<void*>(&storedValue)) Object(static_cast<Object&&>(value));
            return;
        }
        mKeys.addElement(static_cast<Object&&>(key));
        mValues.addElement(static_cast<Object&&>(value));
    }

    bool Hashtable::isHashedKey(Object const& key)
    {
        // A null key counts as hashed because takePairs drops it without any search. A single key
        // that is neither sends the whole batch down the comparing path.
        return key.getType() == TypeCode::EG_NULL || hasKeyHash(key);
    }

    void Hashtable::takePairs(Object* pairs, unsigned int count)
    {
        if (!count)
            return;
        // The index starts out empty and knows nothing of keys already stored, so it is used only
        // when the table has no entries and every incoming key is null or hashable.
        bool hashable = getSize() == 0;
        for (unsigned int i = 0; hashable && i < count; ++i)
            hashable = pairs[2 * i].getType() == TypeCode::EG_NULL || hasKeyHash(pairs[2 * i]);
        mKeys.reserve(getSize() + count);
        mValues.reserve(getSize() + count);
        if (!hashable)
        {
            // Each pair is searched against the keys stored so far, including those from earlier
            // pairs, so the cost grows with the square of count.
            for (unsigned int i = 0; i < count; ++i)
                if (pairs[2 * i].getType() != TypeCode::EG_NULL)
                    takePair(pairs[2 * i], pairs[2 * i + 1], indexOf(pairs[2 * i]));
            return;
        }
        KeyIndex index(count);
        // For the pairs 1=a, 2=b, 1=c the first two lookups give -1 and append slots 0 and 1; the
        // third gives 0 and overwrites that entry, leaving 1=c, 2=b.
        for (unsigned int i = 0; i < count; ++i)
        {
            Object& key = pairs[2 * i];
            // The slot offered is the current key count, exactly where takePair appends on -1.
            // Null keys are skipped before that and use up no slot.
            if (key.getType() != TypeCode::EG_NULL)
                takePair(key, pairs[2 * i + 1], index.findOrAdd(mKeys, key, keyHash(key), mKeys.getSize()));
        }
    }

    void Hashtable::dropFrom(unsigned int start)
    {
        // The vectors are trimmed separately because they can differ in length: in buildEntries a
        // key may have been added when adding its value throws.
        while (mKeys.getSize() > start)
            mKeys.removeElementAt(mKeys.getSize() - 1);
        while (mValues.getSize() > start)
            mValues.removeElementAt(mValues.getSize() - 1);
    }

    void Hashtable::mergeFrom(unsigned int start)
    {
        // Compacts in place: kept is the end of the merged part and never passes i. With start 2
        // and keys 1, 2, 3, 1, 4, key 3 stays in slot 2, the second 1 overwrites slot 0, and 4
        // moves from slot 4 to slot 3. kept ends at 4 and the last entry is dropped.
        unsigned int const size = getSize();
        if (start >= size)
            return;
        // These pointers stay valid throughout the merge because neither vector grows or shrinks
        // before dropFrom at the end.
        Object* keys = mKeys.getCArray();
        Object* values = mValues.getCArray();
        bool hashable = true;
        // The old entries are tested too, since the index has to hold their keys as well.
        for (unsigned int i = 0; hashable && i < size; ++i)
            hashable = keys[i].getType() == TypeCode::EG_NULL || hasKeyHash(keys[i]);
        // Entry i goes to slot (an earlier equal key's or the next free one), as takePair would put it.
        auto place = [&](unsigned int i, unsigned int slot)
        {
            if (slot == i)
                return;
            // The target is either an equal entry being replaced or a leftover that was moved out
            // or had a null key; in both cases its old content has to be destroyed first.
            keys[slot].~Object();
            ::new (static_cast<void*>(&keys[slot])) Object(static_cast<Object&&>(keys[i]));
            values[slot].~Object();
            ::new (static_cast<void*>(&values[slot])) Object(static_cast<Object&&>(values[i]));
        };
        unsigned int kept = start;
        if (!hashable)
        {
            for (unsigned int i = start; i < size; ++i)
            {
                if (keys[i].getType() == TypeCode::EG_NULL)
                    continue;
                unsigned int slot = 0;
                // The search stops at kept because the slots from there up to i hold only
                // leftovers. Ending at kept means the key is new.
                while (slot < kept && !(keys[slot] == keys[i]))
                    ++slot;
                place(i, slot);
                if (slot == kept)
                    ++kept;
            }
        }
        else
        {
            // The index allocates its memory here, before any entry has moved, so if that fails
            // buildEntries can still restore the table by cutting it back to start.
            KeyIndex index(size);
            // Registers the old keys under their own slots, so that new entries equal to them are
            // found.
            for (unsigned int i = 0; i < start; ++i)
                index.findOrAdd(mKeys, keys[i], keyHash(keys[i]), i);
            for (unsigned int i = start; i < size; ++i)
            {
                if (keys[i].getType() == TypeCode::EG_NULL)
                    continue;
                // A new key is registered under kept, and place puts it there before the next
                // lookup reads that slot.
                int const found = index.findOrAdd(mKeys, keys[i], keyHash(keys[i]), kept);
                if (found >= 0)
                    place(i, static_cast<unsigned int>(found));
                else
                    place(i, kept++);
            }
        }
        dropFrom(kept);
    }

    void Hashtable::put(Hashtable const& src)
    {
        for (unsigned int i = 0; i < src.getSize(); ++i)
        {
            Object const& key = src.mKeys[i];
            // The lookup gives null for a key that equals nothing, such as a NaN, and that entry
            // is then not put.
            Object const* value = src.getValue(key);
            if (value)
                putImplementation(key, *value);
        }
    }

    // The pointer leads into mValues, so it must not be used after a change that may move or
    // remove entries. Null means the key is absent, not that its value is null.
    Object const* Hashtable::getValue(Object const& key) const
    {
        int index = indexOf(key);
        return index >= 0 ? &mValues[static_cast<unsigned int>(index)] : nullptr;
    }

    Object* Hashtable::getValue(Object const& key)
    {
        int index = indexOf(key);
        return index >= 0 ? &mValues[static_cast<unsigned int>(index)] : nullptr;
    }

    bool Hashtable::contains(Object const& key) const
    {
        return indexOf(key) >= 0;
    }

    void Hashtable::remove(Object const& key)
    {
        int index = indexOf(key);
        if (index >= 0)
            removeAt(static_cast<unsigned int>(index));
    }

    void Hashtable::removeAt(unsigned int index)
    {
        // An index past the end is ignored. Otherwise both vectors lose the same position, which
        // keeps the remaining keys paired with their values.
        if (index >= mKeys.getSize())
            return;
        mKeys.removeElementAt(index);
        mValues.removeElementAt(index);
    }

    void Hashtable::removeAllElements()
    {
        mKeys.removeAllElements();
        mValues.removeAllElements();
    }

    unsigned int Hashtable::getSize() const
    {
        return mKeys.getSize();
    }

    JVector<Object> const& Hashtable::getKeys() const
    {
        return mKeys;
    }

    // The index is an entry's position, not a key, and the result is the value stored there; it is
    // not checked here against the size.
    Object const& Hashtable::operator[](unsigned int index) const
    {
        return mValues[index];
    }
    Object const& Hashtable::operator[](int index) const
    {
        return mValues[index];
    }
    Object& Hashtable::operator[](unsigned int index)
    {
        return mValues[index];
    }
    Object& Hashtable::operator[](int index)
    {
        return mValues[index];
    }

    bool Hashtable::operator==(Hashtable const& toCompare) const
    {
        // The loop only looks up this table's keys in the other one, so without equal sizes extra
        // entries over there would go unnoticed. A table with a NaN key is unequal even to itself,
        // because that lookup finds nothing.
        if (getSize() != toCompare.getSize())
            return false;
        for (unsigned int i = 0; i < mKeys.getSize(); ++i)
        {
            Object const* other = toCompare.getValue(mKeys[i]);
            if (!other || !(mValues[i] == *other))
                return false;
        }
        return true;
    }

    // Appends to retStr without clearing it, which lets nested values write into the same string.
    // Int keys 1 and 2 with int values 5 and 6 give {1=5, 2=6} when withTypes is false, and an
    // empty table gives {}.
    JString& Hashtable::toString(JString& retStr, bool withTypes) const
    {
        retStr += JString(L"{");
        for (unsigned int i = 0; i < mKeys.getSize(); ++i)
        {
            if (i)
                retStr += JString(L", ");
            mKeys[i].toString(retStr, withTypes);
            retStr += JString(L"=");
            mValues[i].toString(retStr, withTypes);
        }
        return retStr += JString(L"}");
    }
} // namespace Quarnel::Common
