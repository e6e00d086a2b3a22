/*
 * Implements the part of a dictionary that does not depend on its key type: the entries in
 * mHashtable plus an optional TypeInfo describing the declared types. TypeInfo keeps parallel
 * arrays with one position per nesting level, copied from the caller's, so each dictionary owns
 * its description. The type getters answer null or 0 without a description, and toString reads
 * them to decide which entries need a type prefix. Copying and assigning duplicate both entries
 * and description, while moving takes them over.
 */
#include "common/DictionaryBase.h"

#include <cstring>

#include "common/MemoryManagement/Allocate.h"

namespace Quarnel::Common
{
    using namespace MemoryManagement;

    // TypeInfo

    DictionaryBase::TypeInfo::TypeInfo(unsigned char const* keyTypes, unsigned char const* valueTypes,
                                       unsigned int const* valueDimensions, unsigned char valueCustomType)
    {
        init(keyTypes, valueTypes, valueDimensions, valueCustomType);
    }

    DictionaryBase::TypeInfo::TypeInfo(TypeInfo const& toCopy) : Base(toCopy)
    {
        init(toCopy.mpKeyTypes, toCopy.mpValueTypes, toCopy.mpValueDimensions, toCopy.mValueCustomType);
    }

    DictionaryBase::TypeInfo::~TypeInfo()
    {
        cleanup();
    }

    DictionaryBase::TypeInfo& DictionaryBase::TypeInfo::operator=(TypeInfo const& toCopy)
    {
        // Self-assignment has to be skipped, since cleanup would free the arrays that init then
        // copies from.
        if (this != &toCopy)
        {
            cleanup();
            init(toCopy.mpKeyTypes, toCopy.mpValueTypes, toCopy.mpValueDimensions, toCopy.mValueCustomType);
        }
        return *this;
    }

    // Expects the three pointers to be null on entry: it overwrites them without freeing, and
    // leaves them untouched when an input array is missing.
    void DictionaryBase::TypeInfo::init(unsigned char const* keyTypes, unsigned char const* valueTypes,
                                        unsigned int const* valueDimensions, unsigned char valueCustomType)
    {
        mValueCustomType = valueCustomType;
        if (!keyTypes || !valueTypes || !valueDimensions)
            return;
        // Each DICTIONARY value type means that one more level follows, so the values DICTIONARY,
        // DICTIONARY, INTEGER give 3 levels. The list must end in another code, which stops the
        // loop, and the key types and dimensions need as many positions.
        unsigned int levels = 1;
        while (valueTypes[levels - 1] == TypeCode::DICTIONARY)
            ++levels;
        mpKeyTypes = allocateArray<unsigned char>(levels);
        mpValueTypes = allocateArray<unsigned char>(levels);
        mpValueDimensions = allocateArray<unsigned int>(levels);
        std::memcpy(mpKeyTypes, keyTypes, levels);
        std::memcpy(mpValueTypes, valueTypes, levels);
        std::memcpy(mpValueDimensions, valueDimensions, levels * sizeof(unsigned int));
    }

    void DictionaryBase::TypeInfo::cleanup()
    {
        deallocateArray(mpKeyTypes);
        deallocateArray(mpValueTypes);
        deallocateArray(mpValueDimensions);
        // The pointers must be cleared because init may return early, and the destructor would
        // then free the same arrays again.
        mpKeyTypes = nullptr;
        mpValueTypes = nullptr;
        mpValueDimensions = nullptr;
    }

    unsigned int DictionaryBase::TypeInfo::getLevels() const
    {
        // The level count is not stored separately; it is the element count of the pooled key
        // array.
        return static_cast<unsigned int>(getArrayCount(mpKeyTypes));
    }

    JString& DictionaryBase::TypeInfo::toString(JString& retStr, bool withTypes) const
    {
        return retStr += toStringRecursor(withTypes, 0);
    }

    // Describes one level and calls itself for the next inside angle brackets. Keys STRING, STRING
    // with values DICTIONARY, OBJECT and dimensions 0, 1 give "JString, Dictionary<JString,
    // Object*>".
    JString DictionaryBase::TypeInfo::toStringRecursor(bool withTypes, unsigned int level) const
    {
        if (level >= getLevels())
            return JString();
        JString text = typeToString(mpKeyTypes[level]) + JString(L", ") + typeToString(mpValueTypes[level]);
        // One star per dimension, placed before the nested part: a one-dimensional array of
        // dictionaries reads "Dictionary*<...>".
        for (unsigned int i = 0; i < mpValueDimensions[level]; ++i)
            text += JString(L"*");
        if (mpValueTypes[level] == TypeCode::DICTIONARY)
            text += JString(L"<") + toStringRecursor(withTypes, level + 1) + JString(L">");
        return text;
    }

    JString DictionaryBase::TypeInfo::typeToString(unsigned char typeCode)
    {
        switch (typeCode)
        {
        case TypeCode::EG_NULL:
            return JString(L"NULL");
        case TypeCode::DICTIONARY:
            return JString(L"Dictionary");
        case TypeCode::BYTE:
            return JString(ToString::QL_STR_UCHAR);
        case TypeCode::CUSTOM:
            return JString(L"CustomType");
        case TypeCode::DOUBLE:
            return JString(ToString::QL_STR_DOUBLE);
        case TypeCode::FLOAT:
            return JString(ToString::QL_STR_FLOAT);
        case TypeCode::HASHTABLE:
            return JString(L"Hashtable");
        case TypeCode::INTEGER:
            return JString(ToString::QL_STR_INT);
        case TypeCode::SHORT:
            return JString(ToString::QL_STR_SHORT);
        case TypeCode::LONG:
            return JString(ToString::QL_STR_LONGLONG);
        case TypeCode::BOOLEAN:
            return JString(ToString::QL_STR_BOOL);
        case TypeCode::STRING:
            return JString(L"JString");
        case TypeCode::OBJECT:
            return JString(L"Object");
        default:
            return JString(L"unknown type");
        }
    }

    // DictionaryBase

    DictionaryBase::DictionaryBase() : mpTypeInfo(nullptr) {}

    DictionaryBase::DictionaryBase(unsigned char const* keyTypes, unsigned char const* valueTypes,
                                   unsigned int const* valueDimensions, unsigned char valueCustomType)
        : mpTypeInfo(allocate<TypeInfo>(keyTypes, valueTypes, valueDimensions, valueCustomType))
    {
    }

    // The description is duplicated rather than shared, because each destructor frees its own.
    DictionaryBase::DictionaryBase(DictionaryBase const& toCopy)
        : GenericAssociativeContainerBase(toCopy),
          mpTypeInfo(toCopy.mpTypeInfo ? allocate<TypeInfo>(*toCopy.mpTypeInfo) : nullptr)
    {
    }

    DictionaryBase::DictionaryBase(DictionaryBase&& toMove) noexcept
        : GenericAssociativeContainerBase(static_cast<DictionaryBase&&>(toMove)), mpTypeInfo(toMove.mpTypeInfo)
    {
        // Otherwise both destructors would free one TypeInfo. The base constructor was given only
        // the base part, so the pointer was still there to take.
        toMove.mpTypeInfo = nullptr;
    }

    DictionaryBase::~DictionaryBase()
    {
        deallocate(mpTypeInfo);
    }

    DictionaryBase& DictionaryBase::operator=(DictionaryBase const& toCopy)
    {
        return assign(toCopy);
    }

    DictionaryBase& DictionaryBase::assign(DictionaryBase const& toCopy)
    {
        if (this == &toCopy)
            return *this;
        // Read everything from the source first: it may be nested in an entry replaced below.
        TypeInfo* replacement = toCopy.mpTypeInfo ? allocate<TypeInfo>(*toCopy.mpTypeInfo) : nullptr;
        mHashtable = toCopy.mHashtable;
        // The source may be gone by now, so from here on only replacement and this object's own
        // members are used.
        deallocate(mpTypeInfo);
        mpTypeInfo = replacement;
        return *this;
    }

    GenericAssociativeContainerBase<DictionaryBase, Hashtable, Object>&
    DictionaryBase::assign(GenericAssociativeContainerBase const& toCopy)
    {
        // The cast selects the overload above; without it this method would call itself. It is
        // unchecked, so the argument must really be a DictionaryBase.
        return assign(static_cast<DictionaryBase const&>(toCopy));
    }

    unsigned char const* DictionaryBase::getKeyTypes() const
    {
        return mpTypeInfo ? mpTypeInfo->getKeyTypes() : nullptr;
    }

    unsigned char const* DictionaryBase::getValueTypes() const
    {
        return mpTypeInfo ? mpTypeInfo->getValueTypes() : nullptr;
    }

    unsigned int const* DictionaryBase::getValueDimensions() const
    {
        return mpTypeInfo ? mpTypeInfo->getValueDimensions() : nullptr;
    }

    unsigned char DictionaryBase::getValueCustomType() const
    {
        return mpTypeInfo ? mpTypeInfo->getValueCustomType() : 0;
    }

    // Must be called on the first of count adjacent dictionaries, as this[i] reads its neighbours.
    // The result is a pooled array, or null for a count of 0 or less.
    DictionaryBase* DictionaryBase::copy(int count) const
    {
        if (count <= 0)
            return nullptr;
        DictionaryBase* array = allocateArray<DictionaryBase>(static_cast<unsigned int>(count));
        for (int i = 0; i < count; ++i)
            array[i].assign(this[i]);
        return array;
    }

    JString DictionaryBase::typeToString() const
    {
        // A description built from a missing array has no key types, and then the general type
        // name is used as well.
        if (!mpTypeInfo || !mpTypeInfo->getKeyTypes())
            return ToString::typeToString();
        return JString(L"(Dictionary<") + mpTypeInfo->toString() + JString(L">)");
    }

    JString& DictionaryBase::toString(JString& retStr, bool withTypes) const
    {
        unsigned char const* keyTypes = getKeyTypes();
        unsigned char const* valueTypes = getValueTypes();
        unsigned int const* valueDimensions = getValueDimensions();
        // An entry needs its own prefix only where the declaration does not settle the type.
        // STRING keys get none; OBJECT or undeclared keys do.
        bool keyPrefix = withTypes && !(keyTypes && keyTypes[0] != TypeCode::OBJECT);
        // An OBJECT value with dimension 0 may hold anything and is prefixed, but with dimension 1
        // it is declared as an array and is not. The dimensions are read only when value types
        // exist.
        bool valuePrefix = withTypes && !(valueTypes && (valueTypes[0] != TypeCode::OBJECT || valueDimensions[0] != 0));
        return entriesToString(retStr, withTypes, keyPrefix, valuePrefix);
    }

    // Position i in the key list and in mHashtable is the same entry, so the text follows key
    // order, as in {k1=v1, k2=v2}, or {} when empty. The helper's last argument has the opposite
    // sense of the prefix flags, hence the negations.
    JString& DictionaryBase::entriesToString(JString& retStr, bool withTypes, bool keyPrefix, bool valuePrefix) const
    {
        JVector<Object> const& keys = mHashtable.getKeys();
        retStr += JString(L"{");
        for (unsigned int i = 0; i < keys.getSize(); ++i)
        {
            if (i)
                retStr += JString(L", ");
            Object::toStringHelper(keys[i], retStr, withTypes, !keyPrefix);
            retStr += JString(L"=");
            Object::toStringHelper(mHashtable[i], retStr, withTypes, !valuePrefix);
        }
        return retStr += JString(L"}");
    }
} // namespace Quarnel::Common
