// The network debugger and its inspector tab: sessions and their tabs, the game's reports through
// the in-process debugger channel, the window sent back, the selection kept across reports.
#include "src/editor/kestro_network_debugger.h"
#include "src/editor/kestro_network_inspector.h"

#include "tests/bridge/signal_recorder.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/editor_debugger_session.hpp>
#include <godot_cpp/classes/editor_plugin.hpp>
#include <godot_cpp/classes/engine_debugger.hpp>
#include <godot_cpp/classes/node2d.hpp>
#include <godot_cpp/classes/tree_item.hpp>
#include <godot_cpp/variant/dictionary.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace godot;

namespace
{
// The std::string copies the characters before the temporary UTF-8 buffer is destroyed, so the
// result may outlive p_text.
std::string text(const String &p_text) { return p_text.utf8().get_data(); }

// Builds one entry of a report's object list with all seven keys present. A test that needs a
// missing or odd value erases or overwrites the key afterwards.
Dictionary object(int64_t p_id, const char *p_path, int p_owner, bool p_auth, int p_words, double p_sent, double p_recv)
{
    Dictionary d;
    d["sync_root_id"] = p_id;
    d["path"] = String(p_path);
    d["owner"] = p_owner;
    d["auth"] = p_auth;
    d["words"] = p_words;
    d["sent_bps"] = p_sent;
    d["recv_bps"] = p_recv;
    return d;
}

// Lays out a report by position: player, master flag, round trip time, object count, object list,
// then up to two optional numbers. p_extra gives reports of 5, 6 or 7 elements; 7 and 9 differ so
// that swapped send and receive values would show.
Array report(int p_player, bool p_master, double p_rtt, const Array &p_objects, int p_extra = 2)
{
    Array a;
    a.push_back(p_player);
    a.push_back(p_master);
    a.push_back(p_rtt);
    a.push_back(int(p_objects.size()));
    a.push_back(p_objects);
    if (p_extra >= 1) {
        a.push_back(7);
    }
    if (p_extra >= 2) {
        a.push_back(9);
    }
    return a;
}

// What the game's side of the channel receives from the editor.
struct GameCapture {
    // Shared with the Capture below, because the Callable owns that object. The test can go on
    // reading the lines through its own pointer, whatever the Callable's lifetime.
    std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
    class Capture : public CallableCustom
    {
    public:
        explicit Capture(std::shared_ptr<std::vector<std::string>> p_seen) : seen(std::move(p_seen)) {}
        // Turns a message into one line, the name followed by its data, so that a window of 0.5 is
        // recorded as "set_window [0.5]". Without arguments the line is empty.
        void call(const Variant **p_args, int p_argc, Variant &r_ret, GDExtensionCallError &r_error) const override
        {
            std::string line = p_argc > 0 ? text(p_args[0]->stringify()) : "";
            if (p_argc > 1) {
                line += " " + text(p_args[1]->stringify());
            }
            seen->push_back(line);
            // A message capture answers with a bool; true says that the message was handled.
            r_ret = true;
            r_error.error = GDEXTENSION_CALL_OK;
        }
        bool is_valid() const override { return true; }

    private:
        std::shared_ptr<std::vector<std::string>> seen;
    };
};

class NetworkDebugger : public ::testing::Test
{
protected:
    // The order matters: both classes are registered before the debugger is instantiated, and the
    // debugger is added to the editor before a test opens a session, so that the session gets its
    // tab on opening.
    void SetUp() override
    {
        kestro_standin::clear_capture();
        ClassDB::register_internal_class<KestroNetworkInspector>();
        ClassDB::register_internal_class<KestroNetworkDebugger>();
        editor = memnew(EditorPlugin);
        debugger.instantiate();
        editor->add_debugger_plugin(debugger);
        game = EngineDebugger::get_singleton();
        game->set_active(true);
        // Joins the game's half of the channel, so what the editor sends back ends up in
        // capture.seen.
        game->register_message_capture("kestro", Callable(new GameCapture::Capture(capture.seen)));
    }
    void TearDown() override
    {
        // Sessions are closed while the editor and the debugger still exist; the fixture's own
        // reference to the debugger goes last.
        EditorDebuggerSession::_standin_close_all();
        memdelete(editor);
        debugger.unref();
    }
    // A game started from the editor, its channel joined to this process.
    KestroNetworkInspector *run_game(int32_t p_id)
    {
        // Overwrites the fixture's session, so after a second call session means the newest game
        // while the earlier inspector pointer is still held by the test.
        session = EditorDebuggerSession::_standin_open(p_id);
        session->_standin_join_game(true);
        return debugger->get_inspector(p_id);
    }
    // Takes the whole route, from the game's channel through the joined session to the debugger's
    // capture, whereas the tests that call _capture directly choose the session id themselves.
    void send(const Array &p_report) { game->send_message("kestro:stats", p_report); }
    // Flattens each row to its five cells joined by bars, such as
    // "/root/Main/Rock|Local|8|100|200", so that a whole table is compared at once and a failure
    // prints readable rows.
    std::vector<std::string> rows(KestroNetworkInspector *p_inspector) const
    {
        std::vector<std::string> out;
        for (TreeItem *item : p_inspector->get_object_tree()->_standin_rows()) {
            std::string line;
            for (int c = 0; c < 5; ++c) {
                line += (c ? "|" : "") + text(item->get_text(c));
            }
            out.push_back(line);
        }
        return out;
    }

    // Declared first so that it is built before the other members and destroyed after them; the
    // references below are released while the host still exists.
    kestro_standin::Host host{kestro_standin::Host::Options{true}};
    EditorPlugin *editor = nullptr;
    Ref<KestroNetworkDebugger> debugger;
    Ref<EditorDebuggerSession> session;
    EngineDebugger *game = nullptr;
    GameCapture capture;
};

TEST_F(NetworkDebugger, ATabPerSessionBuiltWithItsInitialTexts)
{
    KestroNetworkInspector *inspector = run_game(1);
    ASSERT_NE(inspector, nullptr);
    ASSERT_EQ(session->_standin_tabs().size(), 1u);
    // The tab in the session and the inspector the debugger hands out are the same object, so the
    // other tests can check the tab through get_inspector.
    EXPECT_EQ(session->_standin_tabs()[0], inspector);
    EXPECT_EQ(text(inspector->get_name()), "Kestro Network");
    EXPECT_EQ(text(inspector->get_player_label()->get_text()), "Player: --");
    EXPECT_EQ(text(inspector->get_rtt_label()->get_text()), "RTT: -- ms");
    EXPECT_EQ(text(inspector->get_objects_label()->get_text()), "Objects: 0");
    EXPECT_EQ(text(inspector->get_totals_label()->get_text()), "Total -- Sent: 0.00 B/s  Recv: 0.00 B/s");
    EXPECT_EQ(text(inspector->get_selection_label()->get_text()), "");
    OptionButton *selector = inspector->get_window_selector();
    ASSERT_EQ(selector->get_item_count(), 3);
    EXPECT_EQ(text(selector->get_item_text(0)), "0.5 s");
    EXPECT_EQ(text(selector->get_item_text(2)), "2 s");
    EXPECT_EQ(selector->get_item_id(2), 2);
    // Index 1 is preselected, the entry that sends 1.0 when it is picked.
    EXPECT_EQ(selector->get_selected(), 1);
    Tree *tree = inspector->get_object_tree();
    EXPECT_EQ(tree->get_columns(), 5);
    EXPECT_TRUE(tree->are_column_titles_visible());
    EXPECT_EQ(text(tree->get_column_title(0)), "Node Path");
    EXPECT_EQ(text(tree->get_column_title(4)), "Recv B/s");
    EXPECT_EQ(tree->get_column_expand_ratio(0), 3);
    EXPECT_EQ(tree->get_column_expand_ratio(1), 2);
    EXPECT_EQ(tree->get_column_expand_ratio(2), 1);
    EXPECT_EQ(tree->get_select_mode(), Tree::SELECT_MULTI);
    ASSERT_NE(tree->get_root(), nullptr);

    // A second setup of the same session adds nothing; a session opened before the plug-in is set
    // up when the plug-in is added.
    debugger->_setup_session(1);
    EXPECT_EQ(session->_standin_tabs().size(), 1u);
    Ref<EditorDebuggerSession> early = EditorDebuggerSession::_standin_open(2);
    EXPECT_EQ(early->_standin_tabs().size(), 1u);
}

TEST_F(NetworkDebugger, ASessionThatCannotBeFetchedNeverGetsATab)
{
    // The false makes this session one that the debugger cannot fetch, so setup has nothing to put
    // a tab into, neither on opening nor when called again by hand.
    Ref<EditorDebuggerSession> hidden = EditorDebuggerSession::_standin_open(5, false);
    EXPECT_EQ(debugger->get_inspector(5), nullptr);
    EXPECT_TRUE(hidden->_standin_tabs().empty());
    debugger->_setup_session(5);
    EXPECT_TRUE(hidden->_standin_tabs().empty());
    // The message is still reported as taken: the answer depends on the message name, not on
    // whether a tab exists to show it.
    EXPECT_TRUE(debugger->_capture("kestro:stats", report(1, false, 1, Array()), 5));
}

TEST_F(NetworkDebugger, HeaderTextsFollowTheReport)
{
    struct Case {
        const char *name;
        Array report;
        const char *player, *rtt, *objects, *send, *recv;
    };
    Array none;
    Array two;
    two.push_back(object(1, "a", 0, true, 1, 0, 0));
    two.push_back(object(2, "b", 0, true, 1, 0, 0));
    // The round trip time is rounded to the nearest whole number: 45.6 gives 46 and 45.4 gives 45.
    // The last two cases leave out trailing elements, which then read as 0.
    const Case cases[] = {
        {"master", report(3, true, 45.6, two), "Player: #3 (Master)", "RTT: 46 ms", "Objects: 2", "Send: 7", "Recv: 9"},
        {"not master", report(3, false, 45.4, none), "Player: #3", "RTT: 45 ms", "Objects: 0", "Send: 7", "Recv: 9"},
        {"five elements", report(1, false, 0, none, 0), "Player: #1", "RTT: 0 ms", "Objects: 0", "Send: 0", "Recv: 0"},
        {"six elements", report(1, false, 0, none, 1), "Player: #1", "RTT: 0 ms", "Objects: 0", "Send: 7", "Recv: 0"},
    };
    // One inspector serves all the cases, so each report has to overwrite the texts of the one
    // before. "Send: 7" must fall back to "Send: 0" when the element is left out.
    KestroNetworkInspector *inspector = run_game(1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        send(c.report);
        EXPECT_EQ(text(inspector->get_player_label()->get_text()), c.player);
        EXPECT_EQ(text(inspector->get_rtt_label()->get_text()), c.rtt);
        EXPECT_EQ(text(inspector->get_objects_label()->get_text()), c.objects);
        EXPECT_EQ(text(inspector->get_send_label()->get_text()), c.send);
        EXPECT_EQ(text(inspector->get_recv_label()->get_text()), c.recv);
    }
}

TEST_F(NetworkDebugger, RowsTotalsAndDefaults)
{
    KestroNetworkInspector *inspector = run_game(1);
    Array objects;
    objects.push_back(object(11, "/root/Main/Ship", 2, false, 40, 12.4, 0.6));
    objects.push_back(object(12, "/root/Main/Rock", 2, true, 8, 100.4, 200.4));
    Dictionary no_words = object(13, "/root/Main/Box", 1, false, 0, 200.4, 0);
    // Erased rather than left at 0, to check that a missing key gives 0 words.
    no_words.erase("words");
    objects.push_back(no_words);
    // An entry of the wrong type does not reject the report. It still makes a row and a record,
    // filled with defaults: empty path, owner 0, not local, and zeros.
    objects.push_back(String("not a dictionary"));
    send(report(1, false, 10, objects));
    // The owner column depends on the auth flag: Ship and Rock both have owner 2, but Rock has
    // authority and reads "Local". Rates are rounded for each cell, so 12.4 shows as 12 and 0.6 as
    // 1.
    const std::vector<std::string> expected = {
        "/root/Main/Ship|Remote #2|40|12|1",
        "/root/Main/Rock|Local|8|100|200",
        "/root/Main/Box|Remote #1|0|200|0",
        "|Remote #0|0|0|0",
    };
    EXPECT_EQ(rows(inspector), expected);
    // Summed as 32-bit floats, then rounded: 12.4 + 100.4 + 200.4 and 0.6 + 200.4.
    EXPECT_EQ(text(inspector->get_totals_label()->get_text()), "Total -- Sent: 313 B/s  Recv: 201 B/s");
    EXPECT_EQ(text(inspector->get_selection_label()->get_text()), "");
    // The row carries its object's identifier as metadata, separate from the visible cells.
    TreeItem *first = inspector->get_object_tree()->_standin_rows()[0];
    EXPECT_EQ(int64_t(first->get_meta("sync_root_id")), 11);
    EXPECT_EQ(first->get_text_alignment(0), HORIZONTAL_ALIGNMENT_LEFT);
    EXPECT_EQ(first->get_text_alignment(3), HORIZONTAL_ALIGNMENT_RIGHT);
    // Records run parallel to the rows, the malformed entry included; index 2 is the Box entry
    // whose word count was erased.
    ASSERT_EQ(inspector->get_records().size(), 4u);
    EXPECT_EQ(inspector->get_records()[2].words, 0);

    // An object given as an object value is keyed by its instance id.
    Node2D *node = memnew(Node2D);
    Array by_object;
    Dictionary entry = object(0, "/root/N", 0, true, 1, 0, 0);
    // Replaces the numeric id 0 with the object itself, so a match below can only come from the
    // node's instance id.
    entry["sync_root_id"] = node;
    by_object.push_back(entry);
    send(report(1, false, 0, by_object));
    EXPECT_EQ(inspector->get_records()[0].sync_root_id, node->get_instance_id());
    // The node was never added to a tree, so nothing else frees it.
    memdelete(node);
}

TEST_F(NetworkDebugger, AMalformedReportIsDroppedWithAWarningAndTheRowsStay)
{
    KestroNetworkInspector *inspector = run_game(1);
    Array objects;
    objects.push_back(object(1, "/root/A", 1, true, 4, 10, 20));
    send(report(2, true, 5, objects));
    const std::vector<std::string> before = rows(inspector);
    // One element short of the five that the shortest accepted report has.
    Array four;
    for (int i = 0; i < 4; ++i) {
        four.push_back(1);
    }
    // Long enough to pass a length check, but element 4, where the object list belongs, is made a
    // number. Its player 9 must not reach the header either.
    Array not_a_list = report(9, false, 99, Array());
    not_a_list[4] = 5;
    for (const Array &bad : {four, not_a_list, Array()}) {
        // Cleared on each round so that the count below is this report's own: exactly one entry,
        // and a warning rather than an error.
        kestro_standin::clear_capture();
        send(bad);
        EXPECT_EQ(rows(inspector), before);
        EXPECT_EQ(text(inspector->get_player_label()->get_text()), "Player: #2 (Master)");
        ASSERT_EQ(kestro_standin::errors().size(), 1u);
        EXPECT_TRUE(kestro_standin::errors()[0].warning);
    }
}

TEST_F(NetworkDebugger, SelectionSurvivesReportsByObjectAndColumn)
{
    KestroNetworkInspector *inspector = run_game(1);
    Tree *tree = inspector->get_object_tree();
    kestro_test::SignalRecorder recorder;
    // Attached before the first selection, so that the recorder is already listening when the
    // later report restores the cells.
    recorder.attach(tree);
    Array objects;
    objects.push_back(object(1, "/root/A", 1, true, 4, 10, 20));
    objects.push_back(object(2, "/root/B", 1, true, 4, 30, 40));
    objects.push_back(object(3, "/root/C", 1, true, 4, 50, 60));
    send(report(1, false, 0, objects));
    // Two cells of row 0 and one of row 2. The label counts a row once however many of its cells
    // are selected: 10 + 50 = 60 sent and 20 + 60 = 80 received. Counting cells would give 70 and
    // 100.
    tree->_standin_multi_select(tree->_standin_rows()[0], 0, true);
    tree->_standin_multi_select(tree->_standin_rows()[0], 3, true);
    tree->_standin_multi_select(tree->_standin_rows()[2], 1, true);
    EXPECT_EQ(text(inspector->get_selection_label()->get_text()), "Sel -- Sent: 60 B/s  Recv: 80 B/s");
    // Throws away the signals of the clicks above, so that the next take holds just what the
    // report caused.
    recorder.take();

    // Object 3 is gone; object 1 is reported again after a new one.
    Array next;
    next.push_back(object(4, "/root/D", 1, true, 4, 1, 1));
    next.push_back(object(1, "/root/A", 1, true, 4, 11, 21));
    send(report(1, false, 0, next));
    // Fetched again after the report. Object 1 has moved from row 0 to row 1, so a selection kept
    // by position would land on object 4 and fail the loop below.
    const std::vector<TreeItem *> now = tree->_standin_rows();
    ASSERT_EQ(now.size(), 2u);
    for (int c = 0; c < 5; ++c) {
        EXPECT_FALSE(now[0]->is_selected(c)) << c;
        // Columns 0 and 3 come back and no others; column 1 belonged to object 3, which is no
        // longer listed.
        EXPECT_EQ(now[1]->is_selected(c), c == 0 || c == 3) << c;
    }
    EXPECT_TRUE(recorder.take().empty()) << "restoring the selection emitted signals";
    // Uses the new rates of object 1 alone; the departed object 3 adds nothing.
    EXPECT_EQ(text(inspector->get_selection_label()->get_text()), "Sel -- Sent: 11 B/s  Recv: 21 B/s");

    // Nothing selected in the report after: the label empties.
    send(report(1, false, 0, Array()));
    EXPECT_EQ(text(inspector->get_selection_label()->get_text()), "");
}

TEST_F(NetworkDebugger, DuplicateIdentifiersCountTheFirstRecordPerSelectedRow)
{
    KestroNetworkInspector *inspector = run_game(1);
    Tree *tree = inspector->get_object_tree();
    Array objects;
    objects.push_back(object(7, "/root/A", 1, true, 4, 10, 1));
    objects.push_back(object(7, "/root/B", 1, true, 4, 500, 500));
    send(report(1, false, 0, objects));
    tree->_standin_multi_select(tree->_standin_rows()[0], 0, true);
    tree->_standin_multi_select(tree->_standin_rows()[1], 0, true);
    // Both rows carry id 7, and each selected row looks up the first record with that id: 10 + 10
    // = 20 and 1 + 1 = 2. Reading each row's own record would give 510 and 501.
    EXPECT_EQ(text(inspector->get_selection_label()->get_text()), "Sel -- Sent: 20 B/s  Recv: 2 B/s");
}

TEST_F(NetworkDebugger, TheChosenWindowGoesToTheSessionsGame)
{
    KestroNetworkInspector *inspector = run_game(1);
    // From here session is the second game's, which is why the sent list checked at the end holds
    // one message although three were picked.
    KestroNetworkInspector *other = run_game(2);
    // One past the last entry and one below the first. The handler is called directly, and neither
    // index may send anything.
    for (int index : {3, -1}) {
        inspector->_on_window_selected(index);
    }
    EXPECT_TRUE(capture.seen->empty());
    inspector->get_window_selector()->_standin_pick(0);
    inspector->get_window_selector()->_standin_pick(2);
    other->get_window_selector()->_standin_pick(1);
    // The game's capture sees the name after its prefix.
    const std::vector<std::string> expected = {"set_window [0.5]", "set_window [2.0]", "set_window [1.0]"};
    EXPECT_EQ(*capture.seen, expected);
    // Picks made in the first tab must not appear in the second session.
    ASSERT_EQ(session->_standin_sent().size(), 1u);
    EXPECT_EQ(text(session->_standin_sent()[0].message), "kestro:set_window");
    // The window goes out as a float even for a whole number of seconds.
    EXPECT_EQ(session->_standin_sent()[0].data[0].get_type(), Variant::FLOAT);
}

TEST_F(NetworkDebugger, CaptureTakesOnlyStats)
{
    KestroNetworkInspector *inspector = run_game(1);
    // _has_capture is asked about the bare prefix, while _capture receives the full name with the
    // prefix still on it. That is why "kestro:stats" is refused here and accepted below.
    EXPECT_TRUE(debugger->_has_capture("kestro"));
    EXPECT_FALSE(debugger->_has_capture("kestro:stats"));
    EXPECT_FALSE(debugger->_has_capture("other"));
    const Array stats = report(4, false, 1, Array());
    EXPECT_FALSE(debugger->_capture("kestro:set_window", stats, 1));
    EXPECT_FALSE(debugger->_capture("kestro:other", stats, 1));
    EXPECT_FALSE(debugger->_capture("stats", stats, 1));
    EXPECT_EQ(text(inspector->get_player_label()->get_text()), "Player: --");
    // No session 99 was opened: the message counts as handled, but the tab of session 1 must not
    // pick up the report.
    EXPECT_TRUE(debugger->_capture("kestro:stats", stats, 99));
    EXPECT_EQ(text(inspector->get_player_label()->get_text()), "Player: --");
    EXPECT_TRUE(debugger->_capture("kestro:stats", stats, 1));
    EXPECT_EQ(text(inspector->get_player_label()->get_text()), "Player: #4");
}

TEST_F(NetworkDebugger, ClearEmptiesTheTabUntilTheNextReport)
{
    KestroNetworkInspector *inspector = run_game(1);
    // Moves the window off its default of index 1, so that the check after clearing can tell a
    // kept choice from a reset one.
    inspector->get_window_selector()->_standin_pick(2);
    Array objects;
    objects.push_back(object(1, "/root/A", 1, true, 4, 10, 20));
    send(report(2, true, 5, objects));
    Tree *tree = inspector->get_object_tree();
    tree->_standin_multi_select(tree->_standin_rows()[0], 0, true);
    // Counted after the pick above, which itself sends a message; any increase would then come
    // from the clear button.
    const size_t sent = session->_standin_sent().size();
    inspector->get_clear_button()->_standin_click();
    EXPECT_TRUE(rows(inspector).empty());
    // An empty table still has its root item, just as before the first report.
    ASSERT_NE(tree->get_root(), nullptr);
    EXPECT_TRUE(inspector->get_records().empty());
    EXPECT_EQ(text(inspector->get_player_label()->get_text()), "Player: --");
    EXPECT_EQ(text(inspector->get_rtt_label()->get_text()), "RTT: -- ms");
    EXPECT_EQ(text(inspector->get_send_label()->get_text()), "Send: 0");
    EXPECT_EQ(text(inspector->get_totals_label()->get_text()), "Total -- Sent: 0.00 B/s  Recv: 0.00 B/s");
    EXPECT_EQ(text(inspector->get_selection_label()->get_text()), "");
    EXPECT_EQ(inspector->get_window_selector()->get_selected(), 2);
    EXPECT_EQ(session->_standin_sent().size(), sent);
    // Clearing does not switch the tab off: the same report fills it again.
    send(report(2, true, 5, objects));
    EXPECT_EQ(rows(inspector).size(), 1u);
}

TEST_F(NetworkDebugger, AReportForAFreedTabIsTakenAndGoesNowhere)
{
    run_game(1);
    // Taken while the session and its tab are still alive, as the reference value for the drop
    // checked below.
    const uint64_t before = kestro_standin::live_object_count();
    EditorDebuggerSession::_standin_close_all();
    // The fixture's reference would otherwise keep the session object alive after the close.
    session.unref();
    EXPECT_LT(kestro_standin::live_object_count(), before);
    EXPECT_EQ(debugger->get_inspector(1), nullptr);
    // The debugger has to notice that the tab is gone rather than use the old pointer, and still
    // answer that the message was handled.
    EXPECT_TRUE(debugger->_capture("kestro:stats", report(1, false, 1, Array()), 1));
}
} // namespace
