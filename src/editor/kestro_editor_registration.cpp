// The editor tooling's classes at the editor level, installed into the extension's initializer
// when the editor deliverable loads.
#include "src/editor/kestro_editor_registration.h"

#include "src/editor/kestro_editor_plugin.h"
#include "src/editor/kestro_network_debugger.h"
#include "src/editor/kestro_network_inspector.h"
#include "src/editor/kestro_replication_editor.h"
#include "src/editor/kestro_schema_exporter.h"
#include "src/editor/kestro_settings_tooltips.h"
#include "src/kestro_editor_level.h"

#include <godot_cpp/classes/editor_plugin_registration.hpp>
#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/godot.hpp>

#include "kestro_class_reference.gen.inc"

using namespace godot;

void kestro_initialize_editor_level()
{
    ClassDB::register_internal_class<KestroReplicationEditor>();
    ClassDB::register_internal_class<KestroNetworkDebugger>();
    ClassDB::register_internal_class<KestroNetworkInspector>();
    ClassDB::register_internal_class<KestroSettingsTooltips>();
    ClassDB::register_class<KestroSchemaExporter>();
    ClassDB::register_internal_class<KestroEditorPlugin>();
    EditorPlugins::add_by_type<KestroEditorPlugin>();
}

void kestro_uninitialize_editor_level() { EditorPlugins::remove_by_type<KestroEditorPlugin>(); }

namespace
{
// The binding layer hands it to the editor help at the editor level.
const internal::DocDataRegistration class_reference(kClassReferenceHash, kClassReferenceSize,
                                                    kClassReferenceCompressedSize, kClassReferenceData);
const bool installed = [] {
    KestroEditorLevel::install(&kestro_initialize_editor_level, &kestro_uninitialize_editor_level);
    return true;
}();
} // namespace

bool kestro_editor_level_linked() { return installed; }
