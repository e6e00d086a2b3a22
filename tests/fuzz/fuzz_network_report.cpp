// Traffic reports of any shape into the debugger's inspector: a malformed one is dropped and the
// rows of the last good one stay; a good one shows exactly one row per listed object.
#include "src/editor/kestro_network_inspector.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/classes/tree_item.hpp>
#include <godot_cpp/variant/dictionary.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

using namespace godot;

namespace
{
struct Reader {
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    // Past the end each read gives 0 and the position stays at size, so value() and report()
    // finish on any input: 0 picks an empty Variant or a count of 0.
    uint8_t byte() { return at < size ? data[at++] : 0; }
    // High byte first; bytes missing at the end count as 0, so a lone 0x01 gives 1 << 56.
    int64_t integer()
    {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) {
            v = (v << 8) | byte();
        }
        return static_cast<int64_t>(v);
    }
    String text()
    {
        const size_t length = byte() % 16;
        std::string out;
        for (size_t i = 0; i < length && at < size; ++i) {
            out += static_cast<char>(data[at++]);
        }
        return String::utf8(out.c_str(), static_cast<int64_t>(out.size()));
    }
};

const char *const KEYS[] = {"sync_root_id", "path", "owner", "auth", "words", "sent_bps", "recv_bps", "other"};

Variant value(Reader &p_in, int p_depth)
{
    // Kinds 6 and 7 are the containers. From depth 4 on the remainder is taken by 6, which leaves
    // just the plain values and ends the recursion.
    switch (p_in.byte() % (p_depth > 3 ? 6 : 8)) {
    case 0:
        return Variant();
    case 1:
        return bool(p_in.byte() & 1);
    case 2:
        return p_in.integer();
    case 3: {
        static const double specials[] = {std::numeric_limits<double>::quiet_NaN(), INFINITY, -INFINITY, 1e300, -1e300,
                                          45.6, 0.5};
        const uint8_t pick = p_in.byte();
        // Picks below 112 take a listed number (9 gives 9 % 7 = 2, negative infinity); the others
        // read eight bytes as the raw bits of a double.
        if (pick < 7 * 16) {
            return specials[pick % 7];
        }
        const int64_t bits = p_in.integer();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    case 4:
        return p_in.text();
    case 5:
        return NodePath(p_in.text());
    case 6: {
        Dictionary d;
        const int count = p_in.byte() % 9;
        for (int i = 0; i < count; ++i) {
            const uint8_t k = p_in.byte();
            // A key drawn twice overwrites its earlier value, so d can hold fewer than count
            // entries.
            d[String(KEYS[k % 8])] = value(p_in, p_depth + 1);
        }
        return d;
    }
    default: {
        Array a;
        const int count = p_in.byte() % 9;
        for (int i = 0; i < count; ++i) {
            a.push_back(value(p_in, p_depth + 1));
        }
        return a;
    }
    }
}

Array report(Reader &p_in)
{
    Array a;
    const int count = p_in.byte() % 9;
    for (int i = 0; i < count; ++i) {
        // Entry 4 is the one that decides whether a report is good. Three of four byte values make
        // it an array of up to 32 values; otherwise it is whatever value() gives, which can be an
        // array too. Starting at depth 2 allows two levels of containers per object.
        if (i == 4 && p_in.byte() % 4) {
            Array objects;
            const int n = p_in.byte() % 33;
            for (int j = 0; j < n; ++j) {
                objects.push_back(value(p_in, 2));
            }
            a.push_back(objects);
        } else {
            a.push_back(value(p_in, 0));
        }
    }
    return a;
}

// Joins the text of the five columns of each row, so that the rows can be compared before and
// after a report.
std::string rows(KestroNetworkInspector *p_inspector)
{
    std::string out;
    for (TreeItem *item : p_inspector->get_object_tree()->_standin_rows()) {
        for (int c = 0; c < 5; ++c) {
            out += item->get_text(c).utf8().get_data();
            out += '|';
        }
        out += '\n';
    }
    return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static kestro_standin::Host host{kestro_standin::Host::Options{true}};
    static const bool registered = [] {
        ClassDB::register_internal_class<KestroNetworkInspector>();
        return true;
    }();
    (void)registered;
    if (size > 4096) {
        return 0;
    }
    Reader in{data, size};
    KestroNetworkInspector *inspector = memnew(KestroNetworkInspector);
    // The inspector is kept across rounds, so a later report meets the rows and the selection left
    // by the one before.
    for (int round = 0; round < 3 && in.at < in.size; ++round) {
        const Array r = report(in);
        const std::string before = rows(inspector);
        const bool good = r.size() >= 5 && r[4].get_type() == Variant::ARRAY;
        inspector->update_stats(r);
        if (good) {
            // The listed entries may be of any kind and still count: an array of 3 arbitrary
            // values must give 3 records and 3 rows.
            if (inspector->get_records().size() != size_t(Array(r[4]).size()) ||
                inspector->get_object_tree()->_standin_rows().size() != inspector->get_records().size()) {
                __builtin_trap();
            }
        } else if (rows(inspector) != before) {
            __builtin_trap();
        }
        // Some rows selected before the next report.
        Tree *tree = inspector->get_object_tree();
        for (TreeItem *item : tree->_standin_rows()) {
            // One byte per row decides, a second names the column (0 to 4). Once the input is used
            // up byte() gives 0 and no more rows are selected.
            if (in.byte() & 1) {
                tree->_standin_multi_select(item, in.byte() % 5, true);
            }
        }
    }
    memdelete(inspector);
    kestro_standin::clear_capture();
    return 0;
}
