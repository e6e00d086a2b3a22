// Room options, authentication values, room listings and players as scripts see them: called and
// read by name through the class registry of the booted extension.
#include "tests/bridge/class_reference_reader.h"
#include "src/kestro_auth_values.h"
#include "src/kestro_player.h"
#include "src/kestro_room.h"
#include "src/kestro_project_settings.h"
#include "src/kestro_room_listing.h"
#include "src/kestro_room_options.h"
#include "src/kestro_value_converter.h"
#include "src/register_types.h"

#include <kestro_standin/host.hpp>

#include <godot_cpp/core/class_db.hpp>
#include <godot_cpp/variant/packed_byte_array.hpp>
#include <godot_cpp/variant/vector2.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include <string>
#include <vector>

using namespace godot;
using namespace SorvicCore::Matchmaking;

namespace
{
// Renders a Variant the way Godot prints it, so containers compare as plain text, such as ["c"].
// The temporary from utf8() lives until the end of the statement, by which time its bytes have
// been copied into the returned string.
std::string text(const Variant &p_value) { return p_value.stringify().utf8().get_data(); }

// Boots the extension for each test and gives the tests two views of a class: live objects made by
// name, and the registry's records flattened to strings that can be compared as whole lists. Error
// reports are captured outside the fixture and drained through error_texts().
class ReferenceClasses : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here makes GoogleTest skip the test body, so no test asks the registry
        // for classes that were never registered.
        ASSERT_TRUE(host.load(&kestro_init));
        host.start();
        KestroValueConverter::forget_reported_losses();
        // Comes after load and start, so that a report raised while booting is not counted by the
        // first error_texts() of a test.
        kestro_standin::clear_capture();
    }
    void TearDown() override { host.stop(); }

    // Goes through the registry by class name, as a script does, then casts to T. The check is an
    // EXPECT because ASSERT macros cannot be used in a function that returns a value; with a wrong
    // name or type the failure is recorded and an invalid Ref is returned.
    template <typename T> Ref<T> make(const char *p_class)
    {
        Ref<T> object(Object::cast_to<T>(ClassDB::instantiate(p_class)));
        EXPECT_TRUE(object.is_valid()) << p_class;
        return object;
    }
    // Drains the capture: each call returns only the reports raised since the previous call or
    // clear. A report with both parts reads "error | message"; one without a message is the bare
    // error.
    std::vector<std::string> error_texts()
    {
        std::vector<std::string> out;
        for (const auto &report : kestro_standin::errors()) {
            out.push_back(report.error + (report.message.empty() ? "" : " | " + report.message));
        }
        // Must follow the loop, which copies the texts out of the capture being emptied here.
        kestro_standin::clear_capture();
        return out;
    }
    // The class's bound methods in binding order, each with its argument names.
    std::vector<std::string> methods(const char *p_class)
    {
        std::vector<std::string> out;
        const ClassDB::ClassInfo *info = ClassDB::get_class_info(p_class);
        // The order comes from method_order and the argument names from a lookup in methods. A
        // setter yields "set_max_players max_players", a getter without arguments just its name.
        for (const StringName &name : info->method_order) {
            std::string line = name.str().utf8().get_data();
            for (const StringName &argument : info->methods.at(name)->argument_names) {
                line += std::string(" ") + argument.str().utf8().get_data();
            }
            out.push_back(line);
        }
        return out;
    }
    // One "name:type:setter:getter" string per property, in registration order. A property without
    // a setter leaves that field empty, which shows as two adjacent colons:
    // "name:String::get_name".
    std::vector<std::string> properties(const char *p_class)
    {
        std::vector<std::string> out;
        for (const auto &record : ClassDB::get_class_info(p_class)->properties) {
            out.push_back(std::string(record.info.name.str().utf8().get_data()) + ":" +
                          Variant::get_type_name(record.info.type).utf8().get_data() + ":" +
                          record.setter.str().utf8().get_data() + ":" + record.getter.str().utf8().get_data());
        }
        return out;
    }

    kestro_standin::Host host;
};

TEST_F(ReferenceClasses, RoomOptionsDefaultsAndBindings)
{
    Ref<KestroRoomOptions> options = make<KestroRoomOptions>("KestroRoomOptions");
    EXPECT_EQ(options->get("is_visible"), Variant(true));
    EXPECT_EQ(options->get("is_open"), Variant(true));
    EXPECT_EQ(options->get("max_players"), Variant(0));
    EXPECT_EQ(options->get("player_ttl_ms"), Variant(0));
    EXPECT_EQ(options->get("empty_room_ttl_ms"), Variant(0));
    // The type is checked before the emptiness because a null Variant also converts to an empty
    // Dictionary, and the next line alone would accept it.
    EXPECT_EQ(options->get("custom_properties").get_type(), Variant::DICTIONARY);
    EXPECT_TRUE(Dictionary(options->get("custom_properties")).is_empty());
    EXPECT_EQ(options->get("lobby_properties").get_type(), Variant::PACKED_STRING_ARRAY);
    EXPECT_TRUE(PackedStringArray(options->get("plugins")).is_empty());
    EXPECT_EQ(options->get("lobby_name"), Variant(String()));
    // These three fields have no property or method of their own in the lists below, so they are
    // read from the C++ struct.
    EXPECT_EQ(options->get_values().OptionFlags, 35);
    EXPECT_EQ(options->get_values().LobbyType, LobbyType::Default);
    EXPECT_EQ(options->get_values().DirectMode, 0);

    // Whole vectors are compared, so a method added, removed, reordered or given another argument
    // name fails here. Argument names need not match the property: player_ttl_ms is set through
    // "player_ttl".
    EXPECT_EQ(methods("KestroRoomOptions"),
              (std::vector<std::string>{"get_is_visible", "set_is_visible visible", "get_is_open", "set_is_open open",
                                        "get_max_players", "set_max_players max_players", "get_player_ttl_ms",
                                        "set_player_ttl_ms player_ttl", "get_empty_room_ttl_ms",
                                        "set_empty_room_ttl_ms empty_room_ttl", "get_custom_properties",
                                        "set_custom_properties properties", "get_lobby_properties",
                                        "set_lobby_properties properties", "get_lobby_name", "set_lobby_name lobby_name",
                                        "get_plugins", "set_plugins plugins"}));
    EXPECT_EQ(properties("KestroRoomOptions"),
              (std::vector<std::string>{
                  "is_visible:bool:set_is_visible:get_is_visible", "is_open:bool:set_is_open:get_is_open",
                  "max_players:int:set_max_players:get_max_players",
                  "player_ttl_ms:int:set_player_ttl_ms:get_player_ttl_ms",
                  "empty_room_ttl_ms:int:set_empty_room_ttl_ms:get_empty_room_ttl_ms",
                  "custom_properties:Dictionary:set_custom_properties:get_custom_properties",
                  "lobby_properties:PackedStringArray:set_lobby_properties:get_lobby_properties",
                  "lobby_name:String:set_lobby_name:get_lobby_name", "plugins:PackedStringArray:set_plugins:get_plugins"}));
    // Covers the two parts of a property record that properties() leaves out of its strings.
    for (const auto &record : ClassDB::get_class_info("KestroRoomOptions")->properties) {
        EXPECT_EQ(record.info.hint, PROPERTY_HINT_NONE);
        EXPECT_EQ(record.info.usage, PROPERTY_USAGE_DEFAULT);
    }
}

TEST_F(ReferenceClasses, RoomOptionsSettersReplaceAndClamp)
{
    Ref<KestroRoomOptions> options = make<KestroRoomOptions>("KestroRoomOptions");
    // Both sides of each limit: 255 is kept silently, while 256 is the first value lowered to 255
    // and reported. Below the range, -1 becomes 0, which is itself a legal value meaning no limit.
    const struct {
        int64_t given;
        int64_t stored;
        bool reported;
    } limits[] = {{0, 0, false}, {16, 16, false}, {255, 255, false}, {256, 255, true}, {300, 255, true}, {-1, 0, true}};
    for (const auto &c : limits) {
        options->call("set_max_players", c.given);
        EXPECT_EQ(int64_t(options->call("get_max_players")), c.stored) << c.given;
        EXPECT_EQ(options->get_values().MaxPlayers, c.stored);
        // Reading drains the capture, so each row counts its own reports and not those of the rows
        // before it.
        const std::vector<std::string> errors = error_texts();
        EXPECT_EQ(errors.size(), c.reported ? 1u : 0u) << c.given;
    }
    // Assigning the property takes the same clamp as calling the setter, and the report names both
    // the given and the stored value.
    options->set("max_players", 300);
    EXPECT_EQ(error_texts(), (std::vector<std::string>{"max_players must be 0 to 255 (0: no limit); 300 is stored as 255."}));

    options->set("player_ttl_ms", 60000);
    // Unlike max_players, the two time-to-live values have no lower clamp: -5 arrives in the
    // struct as -5.
    options->set("empty_room_ttl_ms", -5);
    EXPECT_EQ(options->get_values().PlayerTtlMs, 60000);
    EXPECT_EQ(options->get_values().EmptyRoomTtlMs, -5);
    options->call("set_is_visible", false);
    options->set("is_open", false);
    EXPECT_FALSE(options->get_values().IsVisible);
    EXPECT_FALSE(bool(options->get("is_open")));

    // Holds a key that the second dictionary lacks, so a setter that merged would leave "old"
    // behind and give five entries instead of four.
    Dictionary first;
    first["old"] = 1;
    options->set("custom_properties", first);
    Dictionary second;
    // A Vector2 has no counterpart among the stored values and reads back as integer 0; its key is
    // kept.
    second["v"] = Vector2(1, 2);
    // 2^32 + 1: cut to 32 bits it would read back as 1.
    second["big"] = int64_t(4294967297LL);
    second["f"] = 0.1;
    second["s"] = String::utf8("t\xc3\xa9xt");
    options->call("set_custom_properties", second);
    const Dictionary read = options->get("custom_properties");
    ASSERT_EQ(read.size(), 4); // replaced, not merged
    EXPECT_FALSE(read.has("old"));
    EXPECT_EQ(read["v"], Variant(int64_t(0)));
    EXPECT_EQ(read["big"], Variant(int64_t(4294967297LL))); // all 64 bits kept
    // The number passes through single precision, so 0.1 comes back as about 0.1000000015.
    // Comparing with plain 0.1 would fail.
    EXPECT_EQ(double(read["f"]), double(0.1f));
    EXPECT_EQ(String(read["s"]), String::utf8("t\xc3\xa9xt"));

    options->set("lobby_properties", PackedStringArray{"a", "b"});
    // A second assignment replaces the list; appending would give a, b, c.
    options->set("lobby_properties", PackedStringArray{"c"});
    EXPECT_EQ(text(options->get("lobby_properties")), "[\"c\"]");
    options->set("plugins", PackedStringArray{"p1"});
    EXPECT_EQ(options->get_values().Plugins.size(), 1u);
    options->set("lobby_name", "one");
    options->set("lobby_name", String::utf8("z\xc3\xbc"));
    // The bytes c3 bc given above are the UTF-8 form of U+00FC, so this shows that the name
    // reaches the struct as UTF-8.
    EXPECT_TRUE(options->get_values().LobbyName == u8"z\u00fc");
}

TEST_F(ReferenceClasses, AuthValuesDefaultsTypeAndData)
{
    Ref<KestroAuthValues> auth = make<KestroAuthValues>("KestroAuthValues");
    EXPECT_EQ(auth->get("user_id"), Variant(String()));
    // 255 is the value of the NONE constant, so a fresh object selects no authentication type.
    EXPECT_EQ(auth->get("type"), Variant(255));
    EXPECT_EQ(auth->get("parameters"), Variant(String()));
    EXPECT_EQ(auth->get("data").get_type(), Variant::NIL);

    const ClassDB::ClassInfo *info = ClassDB::get_class_info("KestroAuthValues");
    // Constants are compared in registration order as "Enum.NAME=value". NONE is registered first
    // although its value is the highest.
    std::vector<std::string> constants;
    for (const auto &constant : info->constants) {
        constants.push_back(std::string(constant.enum_name.str().utf8().get_data()) + "." +
                            constant.name.str().utf8().get_data() + "=" + std::to_string(constant.value));
    }
    EXPECT_EQ(constants, (std::vector<std::string>{"AuthType.NONE=255", "AuthType.CUSTOM=0", "AuthType.STEAM=1",
                                                   "AuthType.FACEBOOK=2", "AuthType.OCULUS=3",
                                                   "AuthType.PLAYSTATION_4=4", "AuthType.XBOX=5",
                                                   "AuthType.VIVEPORT=10", "AuthType.NINTENDO_SWITCH=11",
                                                   "AuthType.PLAYSTATION_5=12", "AuthType.EPIC=13",
                                                   "AuthType.FACEBOOK_GAMING=15"}));
    EXPECT_EQ(methods("KestroAuthValues"),
              (std::vector<std::string>{"get_user_id", "set_user_id user_id", "get_type", "set_type type",
                                        "get_parameters", "set_parameters parameters", "get_data", "set_data data"}));
    // The full record is needed here, as hint, usage and class name are not part of the strings
    // from properties().
    const ClassDB::PropertyRecord *type = ClassDB::find_property("KestroAuthValues", "type");
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->info.hint, PROPERTY_HINT_ENUM);
    // Each label carries its value explicitly because the numbers have gaps, for instance between
    // 5 and 10; without them an enum hint would number the labels consecutively. None stands last
    // here but first among the constants.
    EXPECT_EQ(text(type->info.hint_string), "Custom:0,Steam:1,Facebook:2,Oculus:3,PlayStation 4:4,Xbox:5,Viveport:10,"
                                            "Nintendo Switch:11,PlayStation 5:12,Epic:13,Facebook Gaming:15,None:255");
    EXPECT_EQ(type->info.usage, PROPERTY_USAGE_DEFAULT | PROPERTY_USAGE_CLASS_IS_ENUM);
    EXPECT_EQ(text(type->info.class_name), "KestroAuthValues.AuthType");
    const ClassDB::PropertyRecord *data = ClassDB::find_property("KestroAuthValues", "data");
    ASSERT_NE(data, nullptr);
    // Nil together with NIL_IS_VARIANT tells Godot that the property takes a Variant of any type,
    // not that it has no value. The setter itself narrows the accepted types.
    EXPECT_EQ(data->info.type, Variant::NIL);
    EXPECT_EQ(data->info.usage, PROPERTY_USAGE_DEFAULT | PROPERTY_USAGE_NIL_IS_VARIANT);
    EXPECT_EQ(properties("KestroAuthValues"),
              (std::vector<std::string>{"user_id:String:set_user_id:get_user_id", "type:int:set_type:get_type",
                                        "parameters:String:set_parameters:get_parameters",
                                        "data:Nil:set_data:get_data"}));

    auth->set("type", 14); // no constant, still stored
    EXPECT_EQ(auth->get("type"), Variant(14));
    // Values above the range are clamped to 255, which is also NONE.
    auth->call("set_type", 300);
    EXPECT_EQ(auth->get("type"), Variant(255));
    // The one report belongs to 300. The list covers both assignments, so it also proves that 14
    // was stored without a report.
    EXPECT_EQ(error_texts(), (std::vector<std::string>{"The authentication type must be 0 to 255; 300 is stored as 255."}));
    auth->set("user_id", String::utf8("\xc3\xa5sa"));
    EXPECT_TRUE(auth->get_values().UserId == u8"\u00e5sa");
    auth->set("parameters", "token=a%20b");
    // Parameters are stored verbatim: the %20 is neither decoded nor escaped again.
    EXPECT_TRUE(auth->get_values().Parameters == u8"token=a%20b");
}

TEST_F(ReferenceClasses, AuthDataOverEveryAlternative)
{
    Ref<KestroAuthValues> auth = make<KestroAuthValues>("KestroAuthValues");
    auth->set("data", PackedByteArray{1, 0, 255});
    EXPECT_EQ(auth->get("data"), Variant(PackedByteArray{1, 0, 255}));
    // Data is a variant whose alternative 1 holds the bytes; the dictionary further down is
    // alternative 3.
    EXPECT_EQ(auth->get_values().Data.index(), 1u);
    // Null is an accepted value and clears the data, unlike the refused types at the end of this
    // test.
    auth->set("data", Variant());
    EXPECT_EQ(auth->get("data").get_type(), Variant::NIL);
    // An empty byte array stays distinct from null: it reads back as an array, not as Nil.
    auth->set("data", PackedByteArray());
    EXPECT_EQ(auth->get("data"), Variant(PackedByteArray()));
    auth->set("data", "payload");
    EXPECT_EQ(auth->get("data"), Variant("payload"));

    Dictionary inner;
    inner["x"] = 1;
    Dictionary payload;
    // A dictionary inside the payload is not carried over; its key stays with integer 0 as the
    // value.
    payload["nested"] = inner;
    payload["f"] = 0.1;
    // The integer key 3 is stored as text, so it is looked up below as "3".
    payload[3] = "three";
    auth->call("set_data", payload);
    const Dictionary back = auth->get("data");
    EXPECT_EQ(back["nested"], Variant(int64_t(0)));
    EXPECT_EQ(double(back["f"]), double(0.1f));
    EXPECT_EQ(back["3"], Variant("three"));
    EXPECT_EQ(std::get<3>(auth->get_values().Data).KeyType, 6);
    // Drops whatever the conversion above reported, so that the single error expected next can
    // only come from the refusal.
    kestro_standin::clear_capture();

    auth->set("data", Array()); // refused, the previous data stays
    const std::vector<std::string> errors = error_texts();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Method/function failed. | KestroAuthValues.data must be null, PackedByteArray, String or Dictionary.");
    // Still the three entries nested, f and "3" of the earlier payload.
    EXPECT_EQ(Dictionary(auth->get("data")).size(), 3);
    auth->set("data", 5);
    EXPECT_EQ(error_texts().size(), 1u);
    EXPECT_EQ(auth->get("data").get_type(), Variant::DICTIONARY);
}

TEST_F(ReferenceClasses, ListingsAndPlayersAreReadOnlyCopies)
{
    RoomListing listing;
    listing.Name = u8"r\u00f6\u00f6m";
    listing.PlayerCount = 3;
    listing.MaxPlayers = 0;
    listing.IsOpen = true;
    listing.DirectMode = 2;
    // Only text keys reach the script: this entry under integer 1 is missing from the expected
    // custom_properties below, where "map" remains.
    listing.CustomProperties.Set(SorvicKey(int32_t(1)), SorvicValue(true));
    listing.CustomProperties.Set(SorvicKey(std::u8string(u8"map")), SorvicValue(std::u8string(u8"dust")));
    Ref<KestroRoomListing> entry = make<KestroRoomListing>("KestroRoomListing");
    EXPECT_EQ(entry->get("name"), Variant(String()));
    entry->set_listing(listing);
    // Altering the source after set_listing() shows that the entry keeps its own copy.
    listing.Name = u8"changed";
    EXPECT_EQ(entry->get("name"), Variant(String::utf8("r\xc3\xb6\xc3\xb6m")));
    EXPECT_EQ(entry->get("player_count"), Variant(3));
    EXPECT_EQ(entry->get("max_players"), Variant(0));
    EXPECT_EQ(entry->get("is_open"), Variant(true));
    EXPECT_EQ(entry->get("direct_mode"), Variant(2));
    EXPECT_EQ(text(entry->get("custom_properties")), "{ \"map\": \"dust\" }");
    // The empty setter field in each string is what makes the property read-only for scripts.
    EXPECT_EQ(properties("KestroRoomListing"),
              (std::vector<std::string>{"name:String::get_name", "player_count:int::get_player_count",
                                        "max_players:int::get_max_players", "is_open:bool::get_is_open",
                                        "direct_mode:int::get_direct_mode",
                                        "custom_properties:Dictionary::get_custom_properties"}));
    entry->set("name", "script"); // read-only
    EXPECT_EQ(entry->get("name"), Variant(String::utf8("r\xc3\xb6\xc3\xb6m")));

    Player player;
    player.Number = 2;
    player.Name = u8"ann";
    player.UserId = u8"u-2";
    player.IsMasterClient = true;
    // Set on the source although scripts get no access to it: KestroPlayer binds no getter for
    // custom properties, as checked below.
    player.CustomProperties.Set(SorvicKey(std::u8string(u8"hidden")), SorvicValue(true));
    Ref<KestroPlayer> kept = make<KestroPlayer>("KestroPlayer");
    EXPECT_EQ(kept->get("number"), Variant(0));
    kept->set_player(player);
    player = Player(); // the source is gone
    EXPECT_EQ(kept->get("number"), Variant(2));
    EXPECT_EQ(kept->get("name"), Variant("ann"));
    EXPECT_EQ(kept->get("user_id"), Variant("u-2"));
    EXPECT_EQ(kept->get("is_inactive"), Variant(false));
    EXPECT_EQ(kept->get("is_master_client"), Variant(true));
    EXPECT_FALSE(kept->has_method("get_custom_properties"));
    EXPECT_EQ(properties("KestroPlayer"),
              (std::vector<std::string>{"number:int::get_number", "name:String::get_name", "user_id:String::get_user_id",
                                        "is_inactive:bool::get_is_inactive",
                                        "is_master_client:bool::get_is_master_client"}));
}
TEST_F(ReferenceClasses, ClassReferenceDescribesEveryBinding)
{
    for (const char *name : {"KestroRoomOptions", "KestroAuthValues", "KestroRoomListing", "KestroPlayer", "KestroRoom"}) {
        const std::string xml = kestro_test::class_reference_text(name);
        // Stops the whole test, as an empty text would only produce misleading differences in the
        // comparisons that follow.
        ASSERT_FALSE(xml.empty()) << name;
        const auto documented = [&xml](const char *p_element) { return kestro_test::documented_names(xml, p_element); };
        const ClassDB::ClassInfo *info = ClassDB::get_class_info(name);
        // Sets, because the documentation may list names in another order than the bindings.
        std::set<std::string> bound_methods, bound_members, bound_constants;
        for (const StringName &method : info->method_order) {
            bound_methods.insert(method.str().utf8().get_data());
        }
        for (const auto &record : info->properties) {
            bound_members.insert(record.info.name.str().utf8().get_data());
        }
        for (const auto &constant : info->constants) {
            bound_constants.insert(constant.name.str().utf8().get_data());
        }
        // Equality works both ways: a binding without an entry fails, and so does an entry whose
        // binding is gone.
        EXPECT_EQ(documented("method"), bound_methods) << name;
        EXPECT_EQ(documented("member"), bound_members) << name;
        EXPECT_EQ(documented("constant"), bound_constants) << name;
        EXPECT_NE(xml.find(std::string("<class name=\"") + name + "\" inherits=\"RefCounted\">"), std::string::npos);
    }
}
} // namespace

namespace
{
// A room view that is not in a room (never bound, or kept after the room ended): every getter
// answers its neutral value without a report, every setter reports "Not in a room." from its own
// method and changes nothing; the four with a result answer false.
TEST_F(ReferenceClasses, RoomSettersOutsideARoomReportNotInARoom)
{
    Ref<KestroRoom> room = make<KestroRoom>("KestroRoom");
    ASSERT_TRUE(room.is_valid());
    EXPECT_EQ(text(room->call("get_room_name")), "");
    EXPECT_EQ(int64_t(room->call("get_max_players")), 0);
    EXPECT_FALSE(bool(room->call("is_open")));
    EXPECT_EQ(Array(room->call("get_players")).size(), 0);
    // The four getter calls above must leave no report; only setters complain outside a room.
    EXPECT_TRUE(error_texts().empty());

    Dictionary values;
    values["score"] = 3;
    PackedStringArray names;
    names.push_back("score");
    // The method name is both the failure label and the text looked for in the function that
    // raised the report.
    struct Case {
        const char *method;
        std::function<Variant()> call;
        const char *error;
    };
    // The two texts follow the return type: methods without a result give the first, the four that
    // return a bool give the second.
    const char *const fail = "Method/function failed.";
    const char *const fail_false = "Method/function failed. Returning: false";
    // The 300 passed to set_max_players is outside the byte range on purpose: the room check has
    // to come first, or a range report would appear as well. The lambdas capture by reference, so
    // room, values and names must outlive this list.
    const std::vector<Case> cases = {
        {"set_max_players", [&] { return room->call("set_max_players", 300); }, fail},
        {"set_open", [&] { return room->call("set_open", true); }, fail},
        {"set_visible", [&] { return room->call("set_visible", true); }, fail},
        {"set_master_client", [&] { return room->call("set_master_client", 2); }, fail},
        {"set_expected_users", [&] { return room->call("set_expected_users", names); }, fail},
        {"set_lobby_properties", [&] { return room->call("set_lobby_properties", names); }, fail},
        {"set_properties", [&] { return room->call("set_properties", values); }, fail_false},
        {"set_properties_cas", [&] { return room->call("set_properties_cas", values, values); }, fail_false},
        {"remove_properties", [&] { return room->call("remove_properties", names); }, fail_false},
        {"set_property", [&] { return room->call("set_property", "score", 3); }, fail_false},
    };
    for (const Case &c : cases) {
        kestro_standin::clear_capture();
        const Variant result = c.call();
        // Fatal because the next line reads element 0, which does not exist if nothing was
        // reported.
        ASSERT_EQ(kestro_standin::errors().size(), 1u) << c.method << ": one report, and no other (not the byte range)";
        const kestro_standin::ErrorReport report = kestro_standin::errors()[0];
        EXPECT_FALSE(report.warning) << c.method;
        EXPECT_EQ(report.error, c.error) << c.method;
        EXPECT_EQ(report.message, "Not in a room.") << c.method;
        // A substring match, so a function name qualified with its class also passes.
        EXPECT_NE(report.function.find(c.method), std::string::npos) << c.method << " reported from " << report.function;
        EXPECT_NE(report.file.find("src/kestro_room"), std::string::npos) << report.file;
        if (std::string(c.error) == fail_false) {
            EXPECT_EQ(result, Variant(false)) << c.method;
        }
    }
    kestro_standin::clear_capture();
    // Still 0 after the attempt to set 300, so the refused setter left nothing behind.
    EXPECT_EQ(int64_t(room->call("get_max_players")), 0);
}
} // namespace
