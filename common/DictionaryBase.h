#pragma once

#include "common/Containers/GenericAssociativeContainerBase.h"
#include "common/Hashtable.h"

namespace Quarnel::Common
{
    // A map whose key and value types are fixed. A DictionaryBase made by a codec carries them at
    // run time (TypeInfo, one entry per nesting level of dictionary values); the typed
    // Dictionary<K, V> classes answer from class-wide arrays.
    class DictionaryBase : public GenericAssociativeContainerBase<DictionaryBase, Hashtable, Object>
    {
    public:
        class TypeInfo : public Base
        {
        public:
            // Takes L entries of each array, L being 1 plus the leading 'D' codes in valueTypes.
            TypeInfo(unsigned char const* keyTypes, unsigned char const* valueTypes,
                     unsigned int const* valueDimensions, unsigned char valueCustomType);
            TypeInfo(TypeInfo const& toCopy);
            ~TypeInfo() override;
            TypeInfo& operator=(TypeInfo const& toCopy);

            void init(unsigned char const* keyTypes, unsigned char const* valueTypes,
                      unsigned int const* valueDimensions, unsigned char valueCustomType);
            void cleanup();

            unsigned char const* getKeyTypes() const { return mpKeyTypes; }
            unsigned char const* getValueTypes() const { return mpValueTypes; }
            unsigned int const* getValueDimensions() const { return mpValueDimensions; }
            unsigned char getValueCustomType() const { return mValueCustomType; }
            // Number of levels.
            unsigned int getLevels() const;

            using ToString::toString;
            JString& toString(JString& retStr, bool withTypes = false) const override;
            JString toStringRecursor(bool withTypes, unsigned int level) const;
            static JString typeToString(unsigned char typeCode);

        private:
            unsigned char* mpKeyTypes = nullptr;
            unsigned char* mpValueTypes = nullptr;
            unsigned int* mpValueDimensions = nullptr;
            unsigned char mValueCustomType = 0;
        };

        DictionaryBase();
        DictionaryBase(unsigned char const* keyTypes, unsigned char const* valueTypes,
                       unsigned int const* valueDimensions, unsigned char valueCustomType);
        DictionaryBase(DictionaryBase const& toCopy);
        // Takes the entries and the type information over; toMove is left empty, without types.
        DictionaryBase(DictionaryBase&& toMove) noexcept;
        ~DictionaryBase() override;

        virtual DictionaryBase& operator=(DictionaryBase const& toCopy);
        virtual unsigned char const* getKeyTypes() const;
        virtual unsigned char const* getValueTypes() const;
        virtual unsigned int const* getValueDimensions() const;
        virtual unsigned char getValueCustomType() const;
        virtual DictionaryBase& assign(DictionaryBase const& toCopy);
        // A count-prefixed pooled array of count dictionaries of this object's own class, element
        // i assigned from the dictionary i places after this one.
        virtual DictionaryBase* copy(int count) const;

        GenericAssociativeContainerBase& assign(GenericAssociativeContainerBase const& toCopy) override;

        JString typeToString() const override;
        using ToString::toString;
        JString& toString(JString& retStr, bool withTypes = false) const override;

        TypeInfo const* getTypeInfo() const { return mpTypeInfo; }

    protected:
        // Shared by the typed dictionaries' text: keys and values with or without prefixes.
        JString& entriesToString(JString& retStr, bool withTypes, bool keyPrefix, bool valuePrefix) const;

    private:
        TypeInfo* mpTypeInfo;
    };
} // namespace Quarnel::Common
