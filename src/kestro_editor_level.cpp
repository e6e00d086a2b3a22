/*
 * Keeps two file-local callbacks and runs them on request; one that is null makes its call do
 * nothing.
 */
#include "src/kestro_editor_level.h"

namespace
{
KestroEditorLevel::Callback editor_initialize = nullptr;
KestroEditorLevel::Callback editor_uninitialize = nullptr;
} // namespace

void KestroEditorLevel::install(Callback p_initialize, Callback p_uninitialize)
{
    editor_initialize = p_initialize;
    editor_uninitialize = p_uninitialize;
}

// Looks at the first callback alone, so a null second one still counts as installed.
bool KestroEditorLevel::is_installed() { return editor_initialize != nullptr; }

void KestroEditorLevel::initialize()
{
    if (editor_initialize) {
        editor_initialize();
    }
}

void KestroEditorLevel::uninitialize()
{
    if (editor_uninitialize) {
        editor_uninitialize();
    }
}
