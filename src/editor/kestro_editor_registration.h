#pragma once

void kestro_initialize_editor_level();
void kestro_uninitialize_editor_level();
// True once the registration above is installed; referencing it keeps the installer linked into
// programs that take the editor tooling from a static library.
bool kestro_editor_level_linked();
