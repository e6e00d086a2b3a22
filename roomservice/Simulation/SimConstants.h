#pragma once
// Wire constants of the simulation's room plug-in: room event codes, the datagram transport's
// sizes and limits, RPC flag bits and internal call ids, and the object tail the clients own.

#include <cstddef>
#include <cstdint>

namespace Kestro::RoomService::Sim {

namespace Events {
constexpr std::uint8_t Datagram = 101, DestroyedMapObjects = 102, SdkVersion = 103, ForcedDisconnect = 104,
                       PauseUpdates = 105, ResumeUpdates = 106, ErrorText = 107, Inputs = 112;
}

namespace Wire {
constexpr std::size_t HeaderSize = 24;
constexpr std::size_t FragmentSize = 1112;
constexpr std::uint32_t MaxGroupFragments = 1024;
constexpr std::size_t MaxMessageBytes = MaxGroupFragments * FragmentSize;  // 1,138,688
constexpr std::size_t MaxInFlight = 1280;
constexpr int SequenceWindow = 1279;
constexpr std::uint32_t MaxGroupsAhead = 1280;
constexpr std::size_t MaxReceivedFragments = 1280;
constexpr std::uint8_t KindData = 6, KindAck = 4, LastBit = 0x80, Version = 1;
constexpr std::uint8_t StateChannel = 1, ReliableChannel = 2, UnreliableChannel = 3;
}  // namespace Wire

namespace RpcFlag {
constexpr std::uint32_t Bounced = 0x2, NoBounce = 0x4, PlayerMissing = 0x20, ObjectMissing = 0x40,
                        MapIncorrect = 0x80, MaxAttempts = 0x100;
constexpr std::uint32_t Failures = PlayerMissing | ObjectMissing | MapIncorrect | MaxAttempts;
}  // namespace RpcFlag

namespace RpcId {
constexpr std::uint64_t MapChange = 1, MapAdd = 3, MapRemove = 4, OwnershipRequest = 5, DestroyedMapObjects = 7,
                        InterestKeys = 11, OwnershipResponse = 12;
constexpr std::uint64_t FirstUser = 1024;
}  // namespace RpcId

// A group of RPC records is one transport message.
constexpr std::uint64_t RpcGroupBytes = Wire::MaxMessageBytes;

namespace Target {
constexpr std::int32_t Everyone = 0, MasterClient = -1, Plugin = -2, ObjectOwner = -3;
}

// The last words of every object, written by its authority.
namespace Tail {
constexpr std::uint32_t Words = 18;
constexpr std::uint32_t InterestLow = 9, InterestHigh = 10, Destroyed = 11, PredictingPlayer = 13;
}  // namespace Tail

// Owner modes of a root.
namespace Mode {
constexpr std::uint8_t Transaction = 0, PlayerAttached = 1, Dynamic = 2, MasterClient = 3, PlayerPredicted = 5;
}

}  // namespace Kestro::RoomService::Sim
