#include "roomservice/Matchmaking/MatchValues.h"

#include <memory>

#include "common/Deserializer.h"
#include "common/Helpers/Serialization/DeserializerImplementationProtocol16.h"
#include "common/Helpers/Serialization/DeserializerImplementationProtocol18.h"
#include "common/Serializer.h"
#include "common/TypeCode.h"

namespace Kestro::RoomService::Match
{
    namespace TypeCode = Quarnel::Common::TypeCode;
    using Quarnel::Common::JString;
    using Quarnel::Common::ValueObject;

    namespace
    {
        unsigned char protocolByte(Protocol p)
        {
            return p == Protocol::P18 ? 1 : 0;
        }

        Object const* ofType(Values const& v, std::uint8_t key, unsigned char type, unsigned dims)
        {
            Object const* o = v.find(key);
            if (!o || o->getType() != type || o->getDimensions() != dims)
                return nullptr;
            if (dims == 0 && !o->getData())
                return nullptr;
            return o;
        }

        int count(Object const& o)
        {
            return o.getSizes()[0];
        }
    } // namespace

    std::string utf8(JString const& s)
    {
        return s.UTF8Representation().cstr();
    }

    JString wide(std::string const& s)
    {
        return JString(s.c_str());
    }

    Object const* Values::find(std::uint8_t key) const
    {
        // A repeated key: the later value holds, as the client reads it.
        Object const* found = nullptr;
        for (auto const& [k, v] : list)
            if (k == key)
                found = &v;
        return found;
    }

    std::optional<std::string> Values::string(std::uint8_t key) const
    {
        Object const* o = ofType(*this, key, TypeCode::STRING, 0);
        if (!o)
            return std::nullopt;
        return utf8(ValueObject<JString>(*o).getValueCopy());
    }

    std::optional<std::uint8_t> Values::byte(std::uint8_t key) const
    {
        Object const* o = ofType(*this, key, TypeCode::BYTE, 0);
        if (!o)
            return std::nullopt;
        return ValueObject<unsigned char>(*o).getValueCopy();
    }

    std::optional<bool> Values::boolean(std::uint8_t key) const
    {
        Object const* o = ofType(*this, key, TypeCode::BOOLEAN, 0);
        if (!o)
            return std::nullopt;
        return ValueObject<bool>(*o).getValueCopy();
    }

    std::optional<std::int32_t> Values::integer(std::uint8_t key) const
    {
        Object const* o = ofType(*this, key, TypeCode::INTEGER, 0);
        if (!o)
            return std::nullopt;
        return ValueObject<int>(*o).getValueCopy();
    }

    std::optional<std::vector<std::string>> Values::strings(std::uint8_t key) const
    {
        Object const* o = ofType(*this, key, TypeCode::STRING, 1);
        if (!o)
            return std::nullopt;
        std::vector<std::string> out;
        auto const* data = static_cast<JString const*>(o->getData());
        for (int i = 0; data && i < count(*o); ++i)
            out.push_back(utf8(data[i]));
        return out;
    }

    std::optional<std::vector<std::uint8_t>> Values::bytes(std::uint8_t key) const
    {
        Object const* o = ofType(*this, key, TypeCode::BYTE, 1);
        if (!o)
            return std::nullopt;
        auto const* data = static_cast<std::uint8_t const*>(o->getData());
        std::vector<std::uint8_t> out;
        if (data)
            out.assign(data, data + count(*o));
        return out;
    }

    std::uint8_t Values::type(std::uint8_t key) const
    {
        Object const* o = find(key);
        return o ? o->getType() : 0;
    }

    unsigned Values::dimensions(std::uint8_t key) const
    {
        Object const* o = find(key);
        return o ? o->getDimensions() : 0;
    }

    bool decodeValue(Bytes const& typedValue, Protocol p, Object& out)
    {
        if (typedValue.empty())
            return false;
        Quarnel::Common::Deserializer d(typedValue.data(), static_cast<unsigned int>(typedValue.size()),
                                        protocolByte(p));
        return d.pop(out);
    }

    bool decode(Parameters const& params, Protocol p, Values& out, std::string* why)
    {
        out.list.clear();
        // The raw section holds every parameter: a key byte, then one typed value. The small codec
        // may have stopped at a table; the project's reader walks all of it.
        Bytes const& raw = params.raw;
        std::unique_ptr<Quarnel::Common::Helpers::DeserializerImplementation> reader;
        if (p == Protocol::P18)
            reader = std::make_unique<Quarnel::Common::Helpers::DeserializerImplementationProtocol18>(
                raw.data(), static_cast<unsigned int>(raw.size()));
        else
            reader = std::make_unique<Quarnel::Common::Helpers::DeserializerImplementationProtocol16>(
                raw.data(), static_cast<int>(raw.size()));
        for (unsigned i = 0; i < params.count; ++i)
        {
            if (reader->getReadPosition() >= reader->getSize())
            {
                if (why)
                    *why = "parameters end early";
                return false;
            }
            std::uint8_t const key = reader->readByte();
            Object o;
            if (!reader->pop(o))
            {
                if (why)
                    *why = "parameter " + std::to_string(key) + " cannot be read";
                return false;
            }
            out.list.emplace_back(key, std::move(o));
        }
        return true;
    }

    Object stringObject(std::string const& s)
    {
        return ValueObject<JString>(wide(s));
    }

    Object stringArrayObject(std::vector<std::string> const& list)
    {
        std::vector<JString> items;
        items.reserve(list.size());
        for (auto const& s : list)
            items.push_back(wide(s));
        return ValueObject<JString*>(items.data(), static_cast<int>(items.size()));
    }

    Writer& Writer::put(std::uint8_t key, Object const& value)
    {
        Quarnel::Common::Serializer s(protocolByte(mProtocol));
        if (s.push(value) && s.getSize() > 0)
        {
            mParams.addRaw(key, Bytes(s.getData(), s.getData() + s.getSize()));
            mKeys.push_back(key);
        }
        return *this;
    }

    Writer& Writer::string(std::uint8_t key, std::string const& s)
    {
        return put(key, stringObject(s));
    }

    Writer& Writer::byte(std::uint8_t key, std::uint8_t v)
    {
        return put(key, ValueObject<unsigned char>(v));
    }

    Writer& Writer::boolean(std::uint8_t key, bool v)
    {
        return put(key, ValueObject<bool>(v));
    }

    Writer& Writer::integer(std::uint8_t key, std::int32_t v)
    {
        return put(key, ValueObject<int>(v));
    }

    Writer& Writer::strings(std::uint8_t key, std::vector<std::string> const& list)
    {
        return put(key, stringArrayObject(list));
    }

    Writer& Writer::bytes(std::uint8_t key, std::vector<std::uint8_t> const& data)
    {
        return put(key, ValueObject<unsigned char*>(const_cast<unsigned char*>(data.data()), static_cast<int>(data.size())));
    }

    Writer& Writer::integers(std::uint8_t key, std::vector<std::int32_t> const& list)
    {
        return put(key, ValueObject<int*>(const_cast<int*>(list.data()), static_cast<int>(list.size())));
    }

    Writer& Writer::booleans(std::uint8_t key, std::vector<bool> const& list)
    {
        std::unique_ptr<bool[]> flags(new bool[list.size() + 1]);
        for (std::size_t i = 0; i < list.size(); ++i)
            flags[i] = list[i];
        return put(key, ValueObject<bool*>(flags.get(), static_cast<int>(list.size())));
    }

    bool Writer::has(std::uint8_t key) const
    {
        for (auto k : mKeys)
            if (k == key)
                return true;
        return false;
    }
} // namespace Kestro::RoomService::Match
