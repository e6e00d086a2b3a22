// The project settings' rich tooltips against a fake Project Settings dialog laid out as the
// engine's: section selection, row connections, the tooltip popup and its restyled text.
#include "src/editor/kestro_settings_tooltips.h"
#include "src/kestro_project_settings.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/editor_interface.hpp>
#include <godot_cpp/classes/label.hpp>
#include <godot_cpp/classes/scene_tree.hpp>
#include <godot_cpp/classes/theme.hpp>
#include <godot_cpp/classes/tree.hpp>
#include <godot_cpp/classes/tree_item.hpp>
#include <godot_cpp/classes/window.hpp>

#include <gtest/gtest.h>

using namespace godot;

namespace
{
// The engine's editor classes, by name only.
class ProjectSettingsEditor : public Control
{
    // GDCLASS records the class name. The code under test cannot see these local types, so the
    // name is all it can recognise them by.
    GDCLASS(ProjectSettingsEditor, Control)

protected:
    static void _bind_methods() {}
};
class SectionedInspector : public Control
{
    GDCLASS(SectionedInspector, Control)

protected:
    static void _bind_methods() {}
};
class EditorProperty : public Control
{
    GDCLASS(EditorProperty, Control)

protected:
    static void _bind_methods() {}
};
class EditorHelpBitTooltip : public Control
{
    GDCLASS(EditorHelpBitTooltip, Control)

protected:
    static void _bind_methods() {}
};

std::string text(const String &p_text) { return p_text.utf8().get_data(); }

// Names the node before adding it. The parent then owns it, so nodes made here are freed with the
// tree and must not be deleted by a test.
template <typename T>
T *child(Node *p_parent, const char *p_name)
{
    T *node = memnew(T);
    node->set_name(p_name);
    p_parent->add_child(node);
    return node;
}

class SettingsTooltips : public ::testing::Test
{
protected:
    void SetUp() override
    {
        kestro_standin::clear_capture();
        ClassDB::register_class<ProjectSettingsEditor>();
        ClassDB::register_class<SectionedInspector>();
        ClassDB::register_class<EditorProperty>();
        ClassDB::register_class<EditorHelpBitTooltip>();
        ClassDB::register_internal_class<KestroSettingsTooltips>();
        // This description is the text the popup's label is expected to show, restyled, once a row
        // for this setting opens its tooltip.
        KestroProjectSettings::add_setting("kestro/test/flag", false, Variant::BOOL, 0, "",
                                           "Use [code]true[/code] or [b]no[/b]; [code]x[/code].");
        tree = memnew(SceneTree);
        tree->initialize();
        base = child<Control>(tree->get_root(), "Base");
        Ref<Theme> theme;
        theme.instantiate();
        // Colours turn into hex by scaling to 255 and rounding: 0.1 is 25.5 and gives 1a, 0.2 is
        // 51 and gives 33, 0.3 is 76.5 and gives 4d, 0.5 is 127.5 and gives 80.
        theme->set_color("code_color", "EditorHelp", Color(1, 0.5, 0, 1));
        theme->set_color("code_bg_color", "EditorHelp", Color(0.1f, 0.2f, 0.3f, 1));
        font.instantiate();
        theme->set_font("doc_source", "EditorFonts", font);
        theme->set_font_size("doc_source_size", "EditorFonts", 14);
        // The base control and the theme must be in place before attach is called, since the
        // dialog is searched for below this control.
        EditorInterface::get_singleton()->_standin_set_base_control(base);
        EditorInterface::get_singleton()->_standin_set_editor_theme(theme);
        tooltips.instantiate();
    }
    void TearDown() override
    {
        // The order matters: the tooltips go while the nodes they refer to still exist, and the
        // editor's pointer to base is cleared before the tree, which owns base, is deleted.
        tooltips.unref();
        EditorInterface::get_singleton()->_standin_set_base_control(nullptr);
        tree->finalize();
        memdelete(tree);
    }
    // The dialog as the engine lays it out; an earlier, stale copy of it comes first.
    void build_dialog()
    {
        // This copy has no sections, so choosing it instead of the later dialog would leave
        // get_inspector null.
        child<ProjectSettingsEditor>(base, "Stale");
        Node *dialog = child<ProjectSettingsEditor>(base, "ProjectSettings");
        Node *general = child<Control>(child<Control>(dialog, "Tabs"), "General");
        SectionedInspector *sectioned = child<SectionedInspector>(general, "Sectioned");
        sections = child<Tree>(child<Control>(sectioned, "Split"), "Tree");
        // The tests select the tree's root item, so there has to be one.
        sections->create_item();
        inspector = child<Control>(sectioned, "EditorInspector");
        Node *box = child<Control>(inspector, "Box");
        // The first two rows name the same setting in different forms, one with text before a bar
        // and one as the bare path. The third lies outside kestro/ and must be left alone.
        for (const char *tip : {"Property: flag|kestro/test/flag", "kestro/test/flag", "application/config/name"}) {
            EditorProperty *row = child<EditorProperty>(box, "Row");
            row->set_tooltip_text(tip);
            rows.push_back(row);
        }
    }
    // Frames until the section timers ran.
    void run_timers()
    {
        // Ten steps of 0.05 give the timers at most half a second of tree time. The bound keeps a
        // timer that is started again and again from hanging the test.
        for (int i = 0; i < 10 && tree->_standin_timer_count() > 0; ++i) {
            tree->step(0.05);
        }
        ASSERT_EQ(tree->_standin_timer_count(), 0u);
    }
    // A row is watched through its child_entered_tree signal, so the number of connections tells
    // whether, and how often, it was hooked up.
    int64_t connections(Node *p_row) const { return p_row->get_signal_connection_list("child_entered_tree").size(); }
    // The popup the engine adds to a row when it shows its tooltip.
    RichTextLabel *show_tooltip(Node *p_row, const char *p_class = "EditorHelpBitTooltip")
    {
        // Comparing with a std::string compares the characters; two const char pointers would
        // compare addresses.
        Control *popup = p_class == std::string("EditorHelpBitTooltip") ? static_cast<Control *>(memnew(EditorHelpBitTooltip))
                                                                     : memnew(Control);
        Control *bit = memnew(Control);
        popup->add_child(memnew(Label));
        popup->add_child(bit);
        RichTextLabel *label = memnew(RichTextLabel);
        bit->add_child(memnew(Label));
        bit->add_child(label);
        // Added last on purpose: entering the row emits child_entered_tree, and the handler must
        // find the label already below the popup.
        p_row->add_child(popup);
        return label;
    }

    kestro_standin::Host host{kestro_standin::Host::Options{true}};
    SceneTree *tree = nullptr;
    Control *base = nullptr;
    Ref<Font> font;
    Ref<KestroSettingsTooltips> tooltips;
    Tree *sections = nullptr;
    Control *inspector = nullptr;
    std::vector<EditorProperty *> rows;
};

TEST_F(SettingsTooltips, KestroRowsAreConnectedOnceHoweverOftenTheSectionIsSelected)
{
    build_dialog();
    tooltips->attach();
    // The inspector is found during attach itself; the search for rows is what waits for the
    // timer.
    EXPECT_EQ(tooltips->get_inspector(), inspector);
    EXPECT_EQ(connections(rows[0]), 0) << "rows are searched only after the delay";
    run_timers();
    EXPECT_EQ(connections(rows[0]), 1);
    EXPECT_EQ(connections(rows[1]), 1);
    EXPECT_EQ(connections(rows[2]), 0) << "a setting outside kestro/ keeps the engine's tooltip";
    // Two selections before any timer has run must still leave one connection per row, or a
    // tooltip would be handled several times.
    sections->_standin_select(sections->get_root());
    sections->_standin_select(sections->get_root());
    run_timers();
    EXPECT_EQ(connections(rows[0]), 1);
    EXPECT_EQ(connections(rows[1]), 1);
}

TEST_F(SettingsTooltips, TheTooltipShowsCodeSpansInTheEditorsCodeStyle)
{
    build_dialog();
    tooltips->attach();
    run_timers();
    // Nothing calls the handler here: adding the popup to a connected row emits the signal, and
    // the handler finds the label and rewrites its text.
    RichTextLabel *label = show_tooltip(rows[0]);
    EXPECT_TRUE(label->is_using_bbcode());
    // Background 0.1, 0.2, 0.3 and the code colour 1, 0.5, 0 at alpha 0.8, as eight hex digits.
    EXPECT_EQ(text(label->get_text()),
              "Use [code][bgcolor=#1a334dff][color=#ff8000cc]true[/color][/bgcolor][/code] or [b]no[/b]; "
              "[code][bgcolor=#1a334dff][color=#ff8000cc]x[/color][/bgcolor][/code].");
    EXPECT_EQ(label->_standin_font_override("mono_font").ptr(), font.ptr());
    EXPECT_EQ(label->_standin_font_size_override("mono_font_size"), 14);

    // A label that is ready already is restyled at once.
    RichTextLabel *ready = show_tooltip(rows[1]);
    // The signal has already styled this label, so it is emptied to make sure the next text comes
    // from the direct call.
    ready->set_text("");
    // Two steps up from the label, past the inner control, is the popup, the node that the signal
    // would pass.
    tooltips->_on_tooltip_child_entered(ready->get_parent()->get_parent(), "[code]a[/code]");
    EXPECT_EQ(text(ready->get_text()), "[code][bgcolor=#1a334dff][color=#ff8000cc]a[/color][/bgcolor][/code]");
}

TEST_F(SettingsTooltips, OtherChildrenAndMissingPiecesAreIgnored)
{
    build_dialog();
    tooltips->attach();
    run_timers();
    // The same layout under a plain Control: the class of the popup decides, not the label inside
    // it.
    RichTextLabel *other = show_tooltip(rows[0], "Control");
    EXPECT_EQ(text(other->get_text()), "");
    EXPECT_FALSE(other->is_using_bbcode());
    // A popup of the right class with no label in it, followed by a null child; both must end
    // quietly, without an error report.
    EditorHelpBitTooltip *empty = memnew(EditorHelpBitTooltip);
    rows[0]->add_child(empty);
    tooltips->_on_tooltip_child_entered(nullptr, "x");
    EXPECT_TRUE(kestro_standin::errors().empty());
}

TEST_F(SettingsTooltips, AMissingDialogLeavesEverythingAlone)
{
    // No dialog, a dialog without its general tab, one without the tree: nothing found, no timer.
    tooltips->attach();
    EXPECT_EQ(tooltips->get_inspector(), nullptr);
    Node *dialog = child<ProjectSettingsEditor>(base, "ProjectSettings");
    tooltips->attach();
    SectionedInspector *sectioned = child<SectionedInspector>(child<Control>(dialog, "General"), "S");
    // The inspector is there but the section tree is not, so there is nothing to select and no
    // timer may start.
    child<Control>(sectioned, "EditorInspector");
    tooltips->attach();
    EXPECT_EQ(tree->_standin_timer_count(), 0u);
    // Called directly, as a timer would, while nothing has been found.
    tooltips->_refresh_tooltips();
    EXPECT_TRUE(kestro_standin::errors().empty());
}
} // namespace
