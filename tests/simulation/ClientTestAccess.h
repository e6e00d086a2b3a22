/*
 * Forwards from static functions, which take the client as their first argument, to members of the
 * same name on that client. Two macros generate most of them: one hands out a reference to a data
 * member, the other passes a call through with its arguments and result unchanged. Handwritten
 * overloads cover what the templates cannot deduce, and a few more reach static functions of the
 * client without needing an instance. Nothing is stored here, so whatever a test reads or changes
 * is the client's own live state.
 */
#pragma once
// Tests' and benchmarks' way into the simulation client's internals (object tables, packet and call
// machinery, test clocks and counters), which are not part of its public interface.

#include <utility>

#include "simulation/Client.h"

namespace KestroCore {

// The name serves as both the function and the member: the entry for Roots makes Roots(c) return
// c.Roots. The result is a reference, so a test can modify the member in place, and a const client
// gives a const reference. Callers must bind it with auto& to avoid a copy.
#define KESTRO_TEST_FIELD(name)                                           \
    static auto& name(Client& c) { return c.name; }                      \
    static auto const& name(Client const& c) { return c.name; }
// Returning decltype(auto) keeps a reference result a reference. The bodies are templates, so the
// const overload may name a member that is not const as long as nobody calls it on a const client.
// The call goes through the client reference, so an override such as RecordingClient's
// StatePacketReceived is the one that runs.
#define KESTRO_TEST_CALL(name)                                            \
    template <typename... A>                                              \
    static decltype(auto) name(Client& c, A&&... a) {                     \
        return c.name(std::forward<A>(a)...);                             \
    }                                                                     \
    template <typename... A>                                              \
    static decltype(auto) name(Client const& c, A&&... a) {               \
        return c.name(std::forward<A>(a)...);                             \
    }

// A data member belongs in the first group and a function in the second, because the field macro
// returns the member without calling it.
struct ClientTestAccess {
    using ParkedRpc = Client::ParkedRpc;

    KESTRO_TEST_FIELD(Objects)
    KESTRO_TEST_FIELD(Roots)
    KESTRO_TEST_FIELD(RecentlyDestroyed)
    KESTRO_TEST_FIELD(PredictedIds)
    KESTRO_TEST_FIELD(ObjectCounter)
    KESTRO_TEST_FIELD(StateWriteCursor)
    KESTRO_TEST_FIELD(LargestInputId)
    KESTRO_TEST_FIELD(InputWriteBuffer)
    KESTRO_TEST_FIELD(OrphanedInputs)
    KESTRO_TEST_FIELD(InputRunDepth)
    KESTRO_TEST_FIELD(InterestKeySets)

    KESTRO_TEST_CALL(RetireConnection)
    KESTRO_TEST_CALL(CollectRetiredConnections)
    KESTRO_TEST_CALL(ServerTimeReceived)
    KESTRO_TEST_CALL(RefreshRoomCache)
    KESTRO_TEST_CALL(InvokeDeferredEvents)
    KESTRO_TEST_CALL(FreeDeferredEvents)
    KESTRO_TEST_CALL(OnDataEvent)
    KESTRO_TEST_CALL(FrameOpen)
    KESTRO_TEST_CALL(Tick)
    KESTRO_TEST_CALL(Elapsed)
    KESTRO_TEST_CALL(LastTimeOffset)
    KESTRO_TEST_CALL(GetConnection)
    KESTRO_TEST_CALL(RetiredConnectionCount)
    KESTRO_TEST_CALL(DeferredEventCount)
    KESTRO_TEST_CALL(MapSequence)
    KESTRO_TEST_CALL(MapChange)
    KESTRO_TEST_CALL(MapChangeDeserialize)
    KESTRO_TEST_CALL(IsMapKnown)
    KESTRO_TEST_CALL(ApplyPendingDestroyedMapActors)
    KESTRO_TEST_CALL(PendingMapSequences)
    KESTRO_TEST_CALL(MapSequenceStarted)
    KESTRO_TEST_CALL(AllocateObject)
    KESTRO_TEST_CALL(RemoveSubObjectFromParent)
    KESTRO_TEST_CALL(RequiredObjectsValid)
    KESTRO_TEST_CALL(TryFireObjectReady)
    KESTRO_TEST_CALL(DestroyObjectFromRemote)
    KESTRO_TEST_CALL(DestroySubObjectFromRemote)
    KESTRO_TEST_CALL(PacketQueue)
    KESTRO_TEST_CALL(PacketQueueState)
    KESTRO_TEST_CALL(WriteObjectRoot)
    KESTRO_TEST_CALL(PacketQueueSubObject)
    KESTRO_TEST_CALL(WriteObjectHeader)
    KESTRO_TEST_CALL(PacketDelivered)
    KESTRO_TEST_CALL(StatePacketReceived)
    KESTRO_TEST_CALL(SetElapsedForTest)
    KESTRO_TEST_CALL(InputWritePending)
    KESTRO_TEST_CALL(InputFlushToServer)
    KESTRO_TEST_CALL(AddPredictedRootsAsMaster)
    KESTRO_TEST_CALL(TransportSeconds)
    KESTRO_TEST_CALL(SetInterestKey)
    KESTRO_TEST_CALL(FireMasterClientInterestEnter)
    KESTRO_TEST_CALL(SendRpcInternal)
    KESTRO_TEST_CALL(EnqueueReliableRpc)
    KESTRO_TEST_CALL(SendRpcUnreliable)
    KESTRO_TEST_CALL(QueueRpcGroup)
    KESTRO_TEST_CALL(PacketQueueRpc)
    KESTRO_TEST_CALL(PacketQueueUnreliableRpc)
    KESTRO_TEST_CALL(WarnOnRpcBacklog)
    KESTRO_TEST_CALL(RpcInternal)
    KESTRO_TEST_CALL(RpcPacketReceived)
    KESTRO_TEST_CALL(InputPacketReceived)
    KESTRO_TEST_CALL(GetRpcTargetState)
    KESTRO_TEST_CALL(ParkRpc)
    KESTRO_TEST_CALL(IsRpcParkedFor)
    KESTRO_TEST_CALL(DispatchUserRpc)
    KESTRO_TEST_CALL(RejectUserRpc)
    KESTRO_TEST_CALL(DropParkedRpcs)
    KESTRO_TEST_CALL(DropParkedRpcsForRemovedMaps)
    KESTRO_TEST_CALL(FlushParkedRpcs)
    KESTRO_TEST_CALL(QueueInterestKeys)
    KESTRO_TEST_CALL(QueueMapRpc)
    KESTRO_TEST_CALL(ParkedRpcs)
    KESTRO_TEST_CALL(ReliableRpcBuffer)
    KESTRO_TEST_CALL(UnreliableRpcBuffer)
    KESTRO_TEST_CALL(ReliableRpcEnds)
    KESTRO_TEST_CALL(ReliableRpcGroups)
    KESTRO_TEST_CALL(RpcCounter)

    // Arguments in braces pick these.
    static void OnDataEvent(Client& c, std::uint8_t code, ByteView payload) { c.OnDataEvent(code, payload); }
    // A braced list has no type for a template to deduce, so the generated overload drops out and
    // the braces initialize the ByteView here. An argument of another type, such as a vector,
    // still goes to the template, which forwards it as it is.
    static void StatePacketReceived(Client& c, ByteView packet) { c.StatePacketReceived(packet); }
    static void MapChange(Client& c, ByteView table, bool initial) { c.MapChange(table, initial); }
    // The braces can stand for the type argument here. The returned object belongs to the caller.
    static std::unique_ptr<Object> AllocateObject(Client& c, TypeRef const& type, unsigned long words, bool root) {
        return c.AllocateObject(type, words, root);
    }

    // This and the two functions below call static members of Client, so they take no client and
    // work on the object or buffer alone.
    static bool WriteDirtyWords(Object const* o, WriteBuffer& w, unsigned ackedTick) {
        return Client::WriteDirtyWords(o, w, ackedTick);
    }
    static bool CheckForMutatedState(Object* o, unsigned tick) { return Client::CheckForMutatedState(o, tick); }
    static void WriteEmptyStringHeap(WriteBuffer& w) { Client::WriteEmptyStringHeap(w); }
};

#undef KESTRO_TEST_FIELD
#undef KESTRO_TEST_CALL

}  // namespace KestroCore
