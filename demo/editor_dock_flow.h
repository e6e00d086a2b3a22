#pragma once

namespace Kestro::Demo
{
    // A stand-in editor with the plug-in: a replicator is selected, two properties are added in the
    // dock, one is undone, and the stored configuration and the history are printed. 0 when one entry
    // and one done action remain.
    int runEditorDockFlow();
} // namespace Kestro::Demo
