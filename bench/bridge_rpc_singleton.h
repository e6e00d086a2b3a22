// The singleton's side of the RPC benchmark, in a unit of its own: the test kit's namespace shares
// the singleton class's name.
#pragma once

#include <cstddef>
#include <memory>

namespace KestroCore
{
class Client;
}

namespace bridge_rpc_bench
{
// Loads the extension on the engine stand-in, puts the client into the singleton as a joined room
// would, and adds a broadcast receiver with one method of four arguments.
void start(std::unique_ptr<KestroCore::Client> p_client);
void stop();
KestroCore::Client *client();
// p_count calls of (int, float, Vector3, short String) through the bound rpc method.
void rpc_batch(int p_count);
// The same arguments serialized and sent with SendUserRpc directly.
void direct_batch(int p_count);
void process_frame(double p_delta);
// Failure callbacks far from their deadlines.
void add_waiting_callbacks(int p_count);
size_t pending_callbacks();
void clear_callbacks();
} // namespace bridge_rpc_bench
