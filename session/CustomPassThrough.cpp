/*
 * Carries custom values with type codes 1 to 254 as raw bytes, without knowing what the bytes
 * mean. The library fixes a type code at compile time, so one class template is instantiated for
 * each code, and tables of function pointers lead from a runtime code to the matching
 * instantiation. The two readers check type, dimensions and code, then copy the bytes out through
 * their table. MakeCustomObject goes the other way and registers the classes first; the readers do
 * not register anything themselves.
 */
#include "session/CustomPassThrough.h"

#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "common/CustomType.h"
#include "common/JString.h"
#include "common/Object.h"
#include "common/TypeCode.h"

namespace SorvicCore::Matchmaking
{
    namespace
    {
        using Quarnel::Common::CustomTypeBase;
        using Quarnel::Common::JString;
        using Quarnel::Common::Object;

        // The largest payload the signed 16-bit length of the custom-type operations holds.
        constexpr std::size_t MaxPayload = 32767;

        // One distinct class for each code N, differing in nothing but the code it is registered
        // under.
        template <unsigned char N>
        class GenericCustomType final : public Quarnel::Common::CustomType<GenericCustomType<N>, N>
        {
        public:
            std::vector<std::uint8_t> Data;

            using Quarnel::Common::ToString::toString;
            // Appends to retStr rather than replacing it, and gives the size instead of the
            // content: three bytes under code 7 add "GenericCustomType<7>(3 bytes)".
            JString& toString(JString& retStr, bool = false) const override
            {
                std::wstring const text = L"GenericCustomType<" + std::to_wstring(N) + L">(" +
                                          std::to_wstring(Data.size()) + L" bytes)";
                return retStr += JString(text.c_str());
            }

            bool compare(CustomTypeBase const& other) const override
            {
                if (other.getTypeCode() != N)
                    return false;
                // An equal code does not prove an equal class, since another type may be
                // registered under it; the cast then gives null and the values count as different.
                auto const* typed = dynamic_cast<GenericCustomType const*>(&other);
                return typed && typed->Data == Data;
            }

            void duplicate(CustomTypeBase* target) const override
            {
                if (target == this)
                    return;
                // A target of another class is left as it was.
                if (auto* typed = dynamic_cast<GenericCustomType*>(target))
                    typed->Data = Data;
            }

            void deserialize(unsigned char const* data, short length) override
            {
                // Null data or a length of zero or less gives an empty payload, so old bytes never
                // remain.
                if (data && length > 0)
                    Data.assign(data, data + length);
                else
                    Data.clear();
            }

            short serialize(unsigned char* buffer) const override
            {
                // With a null buffer nothing is written and only the length is returned. Otherwise
                // the buffer must have room for all of Data.
                if (buffer && !Data.empty())
                    std::memcpy(buffer, Data.data(), Data.size());
                // The cast keeps the value as long as Data holds at most MaxPayload bytes, which
                // MakeCustomObject checks before it fills one.
                return static_cast<short>(Data.size());
            }
        };

        // The element of a registry-made block as the pass-through type of N, or null when the
        // code is registered to another type.
        template <unsigned char N> GenericCustomType<N> const* typedElement(void const* block, unsigned int index)
        {
            CustomTypeBase const* element = CustomTypeBase::element(block, index, N);
            return element ? dynamic_cast<GenericCustomType<N> const*>(element) : nullptr;
        }

        template <unsigned char N> bool readObject(Object const& object, SorvicCustom& custom)
        {
            // A single value is read as element 0 of its block.
            GenericCustomType<N> const* value = typedElement<N>(object.getData(), 0);
            if (!value)
                return false;
            // Built completely before it is moved out, so custom keeps its old content if the
            // value is refused or the copy throws.
            SorvicCustom read{N, value->Data};
            custom = std::move(read);
            return true;
        }

        template <unsigned char N> bool readArray(Object const& object, std::vector<SorvicValue>& values)
        {
            // Reading the first size relies on ReadCustomArray having checked that there is
            // exactly one dimension.
            int const count = object.getSizes()[0];
            void const* data = object.getData();
            // An empty array may have no data block; it succeeds and gives an empty list.
            if (count < 0 || (count > 0 && !data))
                return false;
            // Collected apart from values, so one element of another type fails the whole read and
            // leaves the caller's list untouched.
            std::vector<SorvicValue> read;
            read.reserve(static_cast<std::size_t>(count));
            for (int i = 0; i < count; ++i)
            {
                GenericCustomType<N> const* element = typedElement<N>(data, static_cast<unsigned int>(i));
                if (!element)
                    return false;
                read.emplace_back(SorvicCustom{N, element->Data});
            }
            values = std::move(read);
            return true;
        }

        // Builds a one-element block for code N, fills it and hands it over in object, which
        // changes only on success.
        template <unsigned char N> bool makeObject(SorvicCustom const& custom, Object& object)
        {
            void* block = CustomTypeBase::allocObject(1, N);
            // typedElement returns a pointer to const for the readers' sake; this block was just
            // allocated here, so writing through it is allowed.
            auto* value = const_cast<GenericCustomType<N>*>(typedElement<N>(block, 0));
            if (!value)
            {
                // No Object holds the block yet, so it has to be freed by hand with the code it
                // was allocated under.
                CustomTypeBase::freeObject(block, N);
                return false;
            }
            // The value owns the block from here on.
            Object made;
            made.setWithoutCleanup(block, Quarnel::Common::TypeCode::CUSTOM, N, false);
            // Copied after made has taken the block: if this allocation throws, made still owns
            // the block and object is unchanged.
            value->Data = custom.Data;
            object = std::move(made);
            return true;
        }

        using ObjectReader = bool (*)(Object const&, SorvicCustom&);
        using ArrayReader = bool (*)(Object const&, std::vector<SorvicValue>&);
        using Maker = bool (*)(SorvicCustom const&, Object&);

        struct Tables
        {
            // 254 entries for codes 1 to 254. Codes 0 and 255 have none, so passThroughCode must
            // be asked before indexing.
            std::array<ObjectReader, 254> readers;
            std::array<ArrayReader, 254> arrayReaders;
            std::array<Maker, 254> makers;
        };

        // Entry N - 1 of each table is the function of code N.
        template <std::size_t... I> constexpr Tables makeTables(std::index_sequence<I...>)
        {
            // The indices run from 0 to 253 and the codes are one higher, so index 0 holds the
            // functions for code 1 and index 253 those for code 254.
            return {{&readObject<static_cast<unsigned char>(I + 1)>...},
                    {&readArray<static_cast<unsigned char>(I + 1)>...},
                    {&makeObject<static_cast<unsigned char>(I + 1)>...}};
        }
        // Built at compile time, so the tables are ready before any code runs and need no lock.
        constexpr Tables tables = makeTables(std::make_index_sequence<254>());

        template <std::size_t... I> void registerAll(std::index_sequence<I...>)
        {
            (GenericCustomType<static_cast<unsigned char>(I + 1)>::constructClass(), ...);
        }

        std::once_flag registration;

        // Guards the table lookups: code 0 would give index -1, and 255 would give 254, one past
        // the end.
        bool passThroughCode(unsigned char code)
        {
            return code >= 1 && code <= 254;
        }
    } // namespace

    // May be called repeatedly and from several threads: call_once runs the registration once and
    // makes concurrent callers wait until it is done. If it throws, the next call tries again.
    void EnsureGenericCustomTypesRegistered()
    {
        std::call_once(registration, [] { registerAll(std::make_index_sequence<254>()); });
    }

    // Returns false and leaves custom alone when object is not a single custom value, its code is
    // out of range or its code belongs to another class.
    bool ReadCustomObject(Object const& object, SorvicCustom& custom)
    {
        if (object.getType() != Quarnel::Common::TypeCode::CUSTOM || object.getDimensions() != 0 ||
            !passThroughCode(object.getCustomType()))
            return false;
        return tables.readers[object.getCustomType() - 1](object, custom);
    }

    // Takes one-dimensional arrays only; a single value or a nested array returns false.
    bool ReadCustomArray(Object const& object, std::vector<SorvicValue>& values)
    {
        if (object.getType() != Quarnel::Common::TypeCode::CUSTOM || object.getDimensions() != 1 ||
            !passThroughCode(object.getCustomType()))
            return false;
        return tables.arrayReaders[object.getCustomType() - 1](object, values);
    }

    bool MakeCustomObject(SorvicCustom const& custom, Object& object)
    {
        // Checked before registration and allocation. A longer payload would not fit the short
        // that serialize returns: 32768 would come out as -32768.
        if (!passThroughCode(custom.TypeCode) || custom.Data.size() > MaxPayload)
            return false;
        // The registry has to know the code before makeObject asks it to allocate a block.
        EnsureGenericCustomTypesRegistered();
        return tables.makers[custom.TypeCode - 1](custom, object);
    }
} // namespace SorvicCore::Matchmaking
