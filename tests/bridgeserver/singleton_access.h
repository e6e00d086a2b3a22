// What tests reach of the singleton beyond its bindings, for test files that cannot include its
// header (the test kit's namespace shares the singleton class's name).
#pragma once

#include <cstddef>
#include <cstdint>

class KestroObjectRegistry;
namespace KestroCore
{
class Client;
}

namespace singleton_access
{
KestroCore::Client *client();
KestroObjectRegistry *object_registry();
size_t pending_fail_callbacks();
} // namespace singleton_access
