// Received bytes, as a property table or an event payload from another player would arrive: through
// the reader (the first byte picks the dialect) into session values, then into engine values
// (single values, maps, dictionaries) and back into session values. Nothing may fail unsafely, and
// what the engine side holds must convert back with the same keys.

#include <cstddef>
#include <cstdint>
#include <variant>

#include "common/Base.h"
#include "common/Deserializer.h"
#include "common/Logger.h"
#include "common/Object.h"
#include "session/CustomPassThrough.h"
#include "session/ValueConversion.h"
#include "src/kestro_value_converter.h"

#include <kestro_standin/host.hpp>

namespace
{
    using namespace Quarnel::Common;
    using namespace SorvicCore::Matchmaking;
    namespace Convert = KestroValueConverter;

    // A room's property table or one event's payload; longer inputs add nothing but time.
    constexpr size_t MaxInput = 1 << 16;

    bool ready = []
    {
        Base::mLogger.setDebugOutputLevel(DebugLevel::OFF);
        EnsureGenericCustomTypesRegistered();
        return true;
    }();

    template <typename Table> size_t stringKeys(Table const& table)
    {
        size_t n = 0;
        for (size_t i = 0; i < table.Keys.size() && i < table.Values.size(); ++i)
            n += std::holds_alternative<std::u8string>(table.Keys[i]) ? 1 : 0;
        return n;
    }

    void check(godot::Dictionary const& dictionary, size_t stringKeyCount)
    {
        // Keys met twice collapse into one entry, never into more.
        if (static_cast<size_t>(dictionary.size()) > stringKeyCount)
            __builtin_trap();
        SorvicMap const back = Convert::dictionary_to_map(dictionary);
        if (back.Keys.size() != static_cast<size_t>(dictionary.size()) || back.Values.size() != back.Keys.size())
            __builtin_trap();
        godot::Dictionary const again = Convert::map_to_dictionary(back);
        if (again.size() != dictionary.size())
            __builtin_trap();
    }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    (void)ready;
    if (size < 1 || size > MaxInput)
        return 0;
    unsigned char const protocol = data[0] & 1;
    Deserializer reader(data + 1, static_cast<unsigned int>(size - 1), protocol);
    for (int i = 0; i < 16; ++i)
    {
        Object received;
        if (!reader.pop(received))
            break;
        SorvicValue value;
        if (!ObjectToValue(received, value))
            continue;
        godot::Variant const engine = Convert::sorvic_value_to_variant(value);
        SorvicValue const back = Convert::variant_to_sorvic_value(engine, u8"fuzzed");
        switch (value.index())
        {
        case 1: case 2: case 3: case 4: case 5:
            // Whole numbers and bools keep their value through both tables.
            if (Convert::sorvic_value_to_variant(back) != engine)
                __builtin_trap();
            break;
        case 18:
            check(Convert::map_to_dictionary(std::get<18>(value)), stringKeys(std::get<18>(value)));
            break;
        case 19:
            check(Convert::dictionary_to_variant(std::get<19>(value)), stringKeys(std::get<19>(value)));
            break;
        default:
            break;
        }
    }
    // The stand-in keeps every report; a long run must not grow it.
    kestro_standin::clear_capture();
    return 0;
}
