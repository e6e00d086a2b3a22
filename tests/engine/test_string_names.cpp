// Interned names: one entry per text whichever way the name is made, distinct texts kept apart even
// when their hashes collide, entries released with their last name, and names made on many threads.
#include <gtest/gtest.h>

#include <godot_cpp/variant/variant.hpp>

#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace godot;

namespace
{
TEST(StringNameTest, OneEntryPerTextWhicheverWayItIsMade)
{
    struct Case {
        const char *latin1;
        String text;
    };
    const Case cases[] = {
        {"position", String(U"position")},
        {"\xe9t\xe9", String::utf8("\xc3\xa9t\xc3\xa9")}, // narrow text is Latin-1
        {"a", String(U"a")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.latin1);
        const StringName from_chars(c.latin1);
        const StringName from_string(c.text);
        const StringName from_static(c.latin1, true);
        EXPECT_EQ(from_chars, from_string);
        EXPECT_EQ(from_chars, from_static);
        // The text itself is shared: one entry holds it.
        EXPECT_EQ(from_chars.str().ptr(), from_string.str().ptr());
        EXPECT_EQ(from_chars.str(), c.text);
        EXPECT_EQ(from_chars.hash(), c.text.hash());
    }
}

TEST(StringNameTest, EmptyNamesAreOneAndHashAsTheEmptyText)
{
    const StringName names[] = {StringName(), StringName(""), StringName(static_cast<const char *>(nullptr)),
                                StringName(String()), StringName(String(""))};
    for (const StringName &name : names) {
        EXPECT_TRUE(name.is_empty());
        EXPECT_EQ(name, StringName());
        EXPECT_EQ(name.hash(), String().hash());
        EXPECT_EQ(name.str(), String());
        EXPECT_EQ(name.str().length(), 0);
    }
    EXPECT_NE(StringName(" "), StringName());
}

TEST(StringNameTest, TextsApartStayApartEvenWhenTheirHashesCollide)
{
    // "Aa" and "B@" hash alike (65 * 33 + 97 == 66 * 33 + 64), as do their extensions by one text.
    struct Case {
        const char *a;
        const char *b;
    };
    const Case cases[] = {{"Aa", "B@"}, {"xAa", "xB@"}, {"AaAa", "B@B@"}, {"ab", "abc"}, {"abc", "abd"}, {"a", "\xe1"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        const StringName a(c.a);
        const StringName b(c.b);
        EXPECT_NE(a, b);
        EXPECT_EQ(a.str(), String(c.a));
        EXPECT_EQ(b.str(), String(c.b));
        EXPECT_EQ(a, StringName(String(c.a)));
        EXPECT_EQ(b, StringName(String(c.b)));
    }
    EXPECT_EQ(StringName("Aa").hash(), StringName("B@").hash());
}

TEST(StringNameTest, CopiesMovesAndAssignmentsKeepTheName)
{
    StringName name(String("speed") + String("_limit"));
    StringName copy = name;
    StringName moved = std::move(copy);
    EXPECT_TRUE(copy.is_empty()); // a moved-from name is empty
    EXPECT_EQ(moved, StringName("speed_limit"));
    StringName assigned("other");
    assigned = moved;
    EXPECT_EQ(assigned, name);
    const StringName &same = assigned;
    assigned = same;
    EXPECT_EQ(assigned.str(), String("speed_limit"));
    assigned = StringName("third");
    EXPECT_EQ(assigned.str(), String("third"));
    moved = std::move(assigned);
    EXPECT_EQ(moved.str(), String("third"));
    name = StringName();
    EXPECT_TRUE(name.is_empty());
}

TEST(StringNameTest, TextOutlivesTheStringItWasMadeFrom)
{
    StringName name;
    {
        String text("transient_");
        text += String("name");
        name = StringName(text);
        text += String("_changed"); // copied before the write: the name's text is not touched
    }
    EXPECT_EQ(name.str(), String("transient_name"));
    // Made again after every name of it was gone, the entry is a new one with the same text and hash.
    const uint32_t hash = name.hash();
    name = StringName();
    const StringName again("transient_name");
    EXPECT_EQ(again.str(), String("transient_name"));
    EXPECT_EQ(again.hash(), hash);
}

TEST(StringNameTest, StaticNamesKeepTheirEntry)
{
    const char32_t *text = StringName("kept_for_the_process", true).str().ptr();
    // Of the same size: had the entry been freed, this one would likely take its place.
    const StringName decoy("kept_for_the_procesX");
    // No name holds it now, yet the entry (and so its text) is the one made above.
    EXPECT_EQ(StringName("kept_for_the_process").str().ptr(), text);
}

TEST(StringNameTest, OrderedByText)
{
    std::map<StringName, int> by_name;
    for (const char *text : {"delta", "alpha", "charlie", "bravo", "alpha"}) {
        by_name[StringName(text)] += 1;
    }
    std::vector<String> order;
    for (const auto &[name, count] : by_name) {
        order.push_back(name.str());
    }
    EXPECT_EQ(order, (std::vector<String>{"alpha", "bravo", "charlie", "delta"}));
    EXPECT_EQ(by_name[StringName("alpha")], 2);
    EXPECT_FALSE(StringName("a") < StringName("a"));
    EXPECT_TRUE(StringName() < StringName("a"));
}

TEST(StringNameTest, ManyNamesStayFoundAsTheTableGrows)
{
    std::vector<StringName> names;
    for (int i = 0; i < 5000; ++i) {
        names.emplace_back(String("name_") + String::num_int64(i));
    }
    for (int i = 0; i < 5000; i += 7) {
        const std::string text = "name_" + std::to_string(i);
        ASSERT_EQ(StringName(text.c_str()), names[static_cast<size_t>(i)]) << text;
        ASSERT_EQ(names[static_cast<size_t>(i)].str(), String(text.c_str()));
    }
    EXPECT_NE(names[1], names[2]);
}

TEST(StringNameTest, NamesMadeAndDroppedOnManyThreads)
{
    // Threads make, copy and drop names of a few shared texts, so entries are found, created and
    // released concurrently; the main thread's names must stay equal to theirs throughout.
    const char *const texts[] = {"shared_a", "shared_b", "shared_c", "shared_d"};
    const StringName held("shared_a");
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const char *text = texts[(i + t) % 4];
                const StringName made(text);
                const StringName copy = made;
                const StringName from_string{String(text)};
                const StringName own{String("own_") + String::num_int64(t) + String("_") + String::num_int64(i % 16)};
                if (copy != from_string || made.str() != String(text) || own.str().is_empty() ||
                    (text == texts[0] && made != held)) {
                    ++mismatches[static_cast<size_t>(t)];
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
    EXPECT_EQ(held.str(), String("shared_a"));
}
} // namespace
