// What the stand-in editor's help loaded from the extension's class reference.
#pragma once

#include <string>

namespace kestro_standin
{
bool class_reference_registered();
int class_reference_size();
int class_reference_compressed_size();
// The XML text as decompressed at the editor level; empty before it or without a registration.
const std::string &class_reference();
} // namespace kestro_standin
