#pragma once

#include <vector>

#include "session/SorvicValue.h"

namespace Quarnel::Common
{
    class Object;
}

namespace SorvicCore::Matchmaking
{
    // Registers a pass-through custom type for every code from 1 to 254 (0 and 255 stay
    // unregistered), once per process; later calls only read a flag. Values of these codes then
    // travel as their payload bytes, never interpreted.
    void EnsureGenericCustomTypesRegistered();

    // A single custom value (type 'c', codes 1 to 254) as its code and payload. False, with
    // custom untouched, for anything else or for a value whose code is not the pass-through type.
    bool ReadCustomObject(Quarnel::Common::Object const& object, SorvicCustom& custom);
    // A one-dimensional custom array as one SorvicCustom per element, in order; values is
    // replaced whole, or untouched on false.
    bool ReadCustomArray(Quarnel::Common::Object const& object, std::vector<SorvicValue>& values);
    // A custom value of custom's code holding a copy of its bytes. False, with object untouched,
    // for the codes 0 and 255 and for more than 32767 bytes.
    bool MakeCustomObject(SorvicCustom const& custom, Quarnel::Common::Object& object);
} // namespace SorvicCore::Matchmaking
