#pragma once

namespace Quarnel::Brannic::EventCaching
{
    // 0 is not sent; 10 to 13 are cache-slice operations (a request with only the caching value
    // and, but for 10, the slice index); every other value travels with the event unchanged.
    enum : unsigned char
    {
        DO_NOT_CACHE = 0,
        MERGE_CACHE = 1,
        REPLACE_CACHE = 2,
        REMOVE_CACHE = 3,
        ADD_TO_ROOM_CACHE = 4,
        ADD_TO_ROOM_CACHE_GLOBAL = 5,
        REMOVE_FROM_ROOM_CACHE = 6,
        REMOVE_FROM_ROOM_CACHE_FOR_ACTORS_LEFT = 7,
        SLICE_INC_INDEX = 10,
        SLICE_SET_INDEX = 11,
        SLICE_PURGE_INDEX = 12,
        SLICE_PURGE_UP_TO_INDEX = 13
    };

    inline bool isSliceOperation(unsigned char caching)
    {
        return caching >= SLICE_INC_INDEX && caching <= SLICE_PURGE_UP_TO_INDEX;
    }
} // namespace Quarnel::Brannic::EventCaching
