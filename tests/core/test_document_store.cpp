/*
 * Tests a document store kept in one JSON file by driving its public operations and comparing the
 * exact bytes on disk, what later reads return and what is thrown. Each test gets its own
 * temporary folder from the fixture, so a store, a second store and plain file writes can work on
 * the same path without touching other tests. Small helpers read and write raw text, identify a
 * file by inode and time, and capture the store's log lines. Later tests pass change functions
 * straight to the storage layer, which edit the tables in memory, name the records they touched
 * and return whether to write. A recurring check is that a refused change leaves both the file and
 * the store's view of it as they were.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <fstream>
#include <sstream>
#include <thread>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/stat.h>

#include "fiscora/models/document_store.h"
#include "fiscora/utils/logging_utils.h"
#include "fixtures/reference_json_writer.h"
#include "fixtures/temp_dir.h"

using namespace fiscora;
namespace fs = std::filesystem;

namespace {

// Reads in binary so the comparison is byte for byte. A file that cannot be opened also gives an
// empty string, so a test that cares about the difference has to check for existence separately.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the function returns. An existing file is truncated in place and keeps its
// inode, unlike one replaced by rename.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Tells whether a file was written between two moments even when its bytes are the same: a
// replacement by rename brings another inode, and a rewrite in place moves the modification time.
struct Identity {
    ino_t inode;
    std::int64_t mtime_ns;
    bool operator==(const Identity&) const = default;
};

Identity identity(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Seconds and nanoseconds are joined into one 64-bit count, so 2 s and 5 ns become 2000000005.
    // The LL factor keeps the product in 64 bits.
    return {st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

// Covers ids up to 64 bits only; the tests build larger ones with DocId::from_string or from two
// 64-bit halves.
DocId id(std::uint64_t n) { return DocId::from_u64(n); }
JsonObject obj(std::string_view json) { return json_text::parse(json).as_object(); }

// Collects what the store's logger writes while the object lives, by adding a sink to that logger
// and taking it off again at the end of the scope.
class LogCapture {
public:
    // The sink keeps the last 64 messages and drops older ones. The pattern leaves just level and
    // text, as in "info|Successfully repaired ...", so no time or thread id gets into the
    // comparison.
    LogCapture()
        : logger_(get_logger("fiscora.models.document_store")),
          sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
        sink_->set_pattern("%l|%v");
        logger_->sinks().push_back(sink_);
    }
    // Removes whichever sink is last, so this relies on nobody adding a sink after the constructor
    // did. Two captures alive at once must end in the reverse order of their creation.
    ~LogCapture() { logger_->sinks().pop_back(); }
    std::vector<std::string> lines() const {
        // The formatter ends each message with the platform's line ending, which is stripped so
        // that callers can compare whole lines.
        auto lines = sink_->last_formatted();
        for (auto& line : lines)
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        return lines;
    }

private:
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// Gives each test a fresh folder and a file path inside it that does not exist yet. The order of
// the members matters: folder_ is initialised from dir_ and path_ from folder_. Stores are locals
// of the test bodies, so they are gone before the folder object is destroyed.
class DocumentStoreTest : public ::testing::Test {
protected:
    fixtures::TempDir dir_{"fiscora-store-"};
    const fs::path folder_ = dir_.path();
    const fs::path path_ = folder_ / "dte-2024-01.json";
};

}  // namespace

TEST_F(DocumentStoreTest, FileFormat) {
    DocumentStore store(path_);
    // Existence is checked on its own because read_file gives an empty string for a missing file
    // too. Opening a store creates the file with no bytes in it, not with an empty JSON object.
    EXPECT_TRUE(fs::exists(path_));
    EXPECT_EQ(read_file(path_), "");
    // Without a given id an empty table starts at 1 and the next insert gets 2.
    EXPECT_EQ(store.insert(obj(R"({"a":1})")), id(1));
    EXPECT_EQ(store.insert(obj(R"({"b":"ñandú","c":[1.5,null]})")), id(2));
    store.table("pending").insert(obj(R"({"x":true})"), id(340282366920938463ULL));
    EXPECT_EQ(read_file(path_),
              R"({"_default":{"1":{"a":1},"2":{"b":"ñandú","c":[1.5,null]}},"pending":{"340282366920938463":{"x":true}}})");
    EXPECT_EQ(store.tables(), (std::vector<std::string>{"_default", "pending"}));

    // 128-bit ids, as the period stores use them.
    const DocId big = *DocId::from_string("340282366920938463463374607431768211455");
    store.table("pending").insert(obj(R"({"y":1})"), big);
    EXPECT_TRUE(store.table("pending").contains(big));
    // A missing parent folder is an error at construction; it is not created on the way.
    EXPECT_THROW(DocumentStore(folder_ / "no-such-folder" / "x.json"), StoreError);
}

TEST_F(DocumentStoreTest, TableOperations) {
    JsonDatabase db(path_);
    // The ids run from 1 while n runs from 0, so id 3 holds n = 2 in the checks below.
    for (int i = 0; i < 5; ++i) db.insert(JsonObject{{"n", i}});
    EXPECT_EQ(db.size(), 5u);
    EXPECT_EQ(db.get(id(3))->members, obj(R"({"n":2})"));
    EXPECT_EQ(db.get(id(9)), std::nullopt);
    EXPECT_FALSE(db.contains(id(9)));
    EXPECT_THROW(db.insert(JsonObject{{"dup", 1}}, id(2)), StoreError);

    EXPECT_EQ(db.update(obj(R"({"n":20,"extra":"e"})"), {id(2), id(4)}), (std::vector<DocId>{id(2), id(4)}));
    EXPECT_EQ(db.get(id(2))->members, obj(R"({"n":20,"extra":"e"})"));
    EXPECT_THROW(db.update(obj(R"({"n":0})"), {id(1), id(99)}), StoreError);
    EXPECT_EQ(db.get(id(1))->members, obj(R"({"n":0})"));

    // The list is checked as a whole: id 1 exists, but the missing id 99 makes the call fail and
    // all five records stay.
    EXPECT_THROW(db.remove({id(1), id(99)}), StoreError);
    EXPECT_EQ(db.size(), 5u);
    EXPECT_EQ(db.remove({id(2), id(5)}), (std::vector<DocId>{id(2), id(5)}));
    std::vector<DocId> order;
    for (const auto& d : db.all()) order.push_back(d.doc_id);
    EXPECT_EQ(order, (std::vector<DocId>{id(1), id(3), id(4)}));
    // The next id is one more than the largest id still present. With 1, 3 and 4 left that is 5,
    // so the id removed just above is given out again.
    EXPECT_EQ(db.insert(JsonObject{{"n", 6}}), id(5));

    // An upsert merges into an existing record, so n stays beside the new m. For an id that is
    // absent, as 10 below, it creates the record.
    db.upsert(id(3), obj(R"({"m":"new"})"));
    EXPECT_EQ(db.get(id(3))->members, obj(R"({"n":2,"m":"new"})"));
    db.upsert(id(10), obj(R"({"z":1})"));
    EXPECT_EQ(db.get(id(10))->members, obj(R"({"z":1})"));

    db.truncate();
    EXPECT_EQ(db.size(), 0u);
    // Truncating empties the table but keeps its name in the file. This is read before the next
    // line asks for a table that does not exist, which simply counts as empty.
    EXPECT_EQ(read_file(path_), R"({"_default":{}})");
    EXPECT_EQ(db.table("never").size(), 0u);

    db.close();
    EXPECT_THROW(db.size(), StoreError);
}

TEST_F(DocumentStoreTest, UpsertMultiple) {
    DocumentStore store(path_);
    auto table = store.table();
    table.insert(obj(R"({"keep":"k","v":1})"), id(7));

    // Entries are applied in order and one without an id is skipped. Record 7 goes from v = 1 to v
    // = 2 and then gains w = 4, and it is named twice in the result because it was given twice.
    const auto ids = table.upsert_multiple({
        {id(7), json_text::parse(R"({"v":2})")},
        {std::nullopt, json_text::parse(R"({"skipped":true})")},
        {id(8), json_text::parse(R"({"v":3})")},
        {id(7), json_text::parse(R"({"w":4})")},
    });
    EXPECT_EQ(ids, (std::vector<DocId>{id(7), id(8), id(7)}));
    EXPECT_EQ(read_file(path_), R"({"_default":{"7":{"keep":"k","v":2,"w":4},"8":{"v":3}}})");

    const std::string before = read_file(path_);
    const Identity before_identity = identity(path_);
    // An empty list must not cause a write. Comparing the bytes could not show that, since a
    // rewrite would produce the same text, so inode and time are compared.
    EXPECT_TRUE(table.upsert_multiple({}).empty());
    EXPECT_EQ(identity(path_), before_identity);

    try {
        // The last entry has no id and would be skipped if it were a map, but its type is checked
        // all the same. Its failure also discards the two valid entries before it.
        table.upsert_multiple({{id(20), json_text::parse(R"({"a":1})")},
                               {id(21), json_text::parse(R"({"b":2})")},
                               {std::nullopt, Json(5)}});
        FAIL() << "no error";
    } catch (const StoreError& e) {
        EXPECT_STREQ(e.what(), "Document is not a Mapping");
    }
    EXPECT_EQ(read_file(path_), before);
    EXPECT_EQ(identity(path_), before_identity);
}

TEST_F(DocumentStoreTest, OpenStoresSeeEachOthersChanges) {
    DocumentStore first(path_);
    DocumentStore second(path_);
    // Two handles on one table of the same store, and a second store on the same file: a change
    // made through one has to show in the others without reopening anything.
    auto a = first.table("t");
    auto b = first.table("t");
    a.insert(obj(R"({"from":"a"})"));
    EXPECT_EQ(b.size(), 1u);
    second.table("t").upsert(id(1), obj(R"({"from":"second"})"));
    EXPECT_EQ(a.get(id(1))->members, obj(R"({"from":"second"})"));

    // Another process replaces the file: seen at the next operation.
    const fs::path replacement = folder_ / "other.tmp";
    // The replacement is written beside the file and renamed over it, so the path points to a
    // different inode with complete content.
    write_file(replacement, R"({"t":{"1":{"from":"elsewhere"},"2":{}}})");
    fs::rename(replacement, path_);
    EXPECT_EQ(a.get(id(1))->members, obj(R"({"from":"elsewhere"})"));
    EXPECT_EQ(b.size(), 2u);
}

TEST_F(DocumentStoreTest, ChangeThatDeclinesToWriteLeavesNoTrace) {
    DocumentStore store(path_);
    store.insert(obj(R"({"a":1})"));
    const std::string before = read_file(path_);
    // The callback edits the store's tables directly, and returning false means that nothing is
    // written. The edits must then vanish from memory as well: the reads below go through the same
    // store and would otherwise show "changed" and the scratch table.
    store.storage().transact([](JsonObject& tables) {
        tables["_default"].as_object()["1"] = obj(R"({"a":"changed"})");
        tables["scratch"] = JsonObject();
        return false;
    });
    EXPECT_EQ(read_file(path_), before);
    EXPECT_EQ(store.get(id(1))->members, obj(R"({"a":1})"));
    EXPECT_EQ(store.tables(), (std::vector<std::string>{"_default"}));
}

TEST_F(DocumentStoreTest, RepairsTrailingGarbage) {
    write_file(path_, R"({"_default":{}}xyz)");
    LogCapture log;
    DocumentStore store(path_);
    EXPECT_EQ(store.size(), 0u);
    EXPECT_EQ(read_file(path_), R"({"_default":{}})");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    // rfind with position 0 matches only at the start, so this is a prefix test. The parser's own
    // message in the middle is left unchecked.
    EXPECT_EQ(lines[0].rfind("warning|JSONDecodeError in " + path_.string() + ": ", 0), 0u) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(". Attempting auto-repair...")) << lines[0];
    // The leading value {"_default":{}} is 15 characters long, so the position is where the
    // garbage begins.
    EXPECT_EQ(lines[1], "info|Successfully repaired " + path_.string() + " up to char 15.");

    // The position counts characters, not bytes.
    write_file(path_, R"({"_default":{"1":{"n":"ñ"}}})" "\n}");
    EXPECT_EQ(store.get(id(1))->members, obj(R"({"n":"ñ"})"));
    // The value kept is 28 characters but 29 bytes, because ñ takes two bytes in UTF-8; a byte
    // count would report 29 here.
    EXPECT_EQ(log.lines().back(), "info|Successfully repaired " + path_.string() + " up to char 28.");

    // A file of nothing but whitespace counts as empty, not as damaged: reading gives no value,
    // and the next insert starts the default table at id 1.
    write_file(path_, " \n\t ");
    EXPECT_EQ(store.storage().read(), std::nullopt);
    EXPECT_TRUE(store.tables().empty());
    store.insert(JsonObject{{"a", 1}});
    EXPECT_EQ(read_file(path_), R"({"_default":{"1":{"a":1}}})");
}

TEST_F(DocumentStoreTest, UnreadableFileIsNeverWrittenOver) {
    struct Case {
        const char* name;
        std::string content;
        // Selects JsonDatabase in place of DocumentStore. The last case uses it with the same text
        // that DocumentStore repairs in RepairsTrailingGarbage, which shows that the base class
        // does not repair.
        bool plain_store;
    };
    const std::vector<Case> cases = {
        {"no leading value", "xyz", false},
        {"cut short", R"({"_default":{"1":{"a")", false},
        {"not a map", "[1,2]", false},
        {"table not a map", R"({"_default":[1]})", false},
        {"garbage behind, plain store", R"({"_default":{}}xyz)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path_, c.content);
        LogCapture log;
        std::unique_ptr<JsonDatabase> db = c.plain_store ? std::make_unique<JsonDatabase>(path_)
                                                         : std::make_unique<DocumentStore>(path_);
        // Insert has to read the file before it can add a record, and that read fails. The error
        // must name the path, and the bytes compared below must still be the damaged ones.
        try {
            db->insert(JsonObject{{"a", 1}});
            FAIL() << "no error";
        } catch (const StoreError& e) {
            EXPECT_NE(std::string(e.what()).find(path_.string()), std::string::npos) << e.what();
        }
        EXPECT_THROW(db->all(), StoreError);
        EXPECT_EQ(read_file(path_), c.content);
        // The literal is wrapped in std::string so that the text is compared and not two pointers.
        if (c.name == std::string("no leading value")) {
            ASSERT_FALSE(log.lines().empty());
            EXPECT_EQ(log.lines().back().rfind("error|Failed to auto-repair " + path_.string() + ": ", 0), 0u);
        }
    }

    // A file rebuilt from built-in data is replaced outright.
    JsonDatabase db(path_);
    // A direct write does not need to read the old content first. The file still holds the last
    // case's text, on which the insert of a plain store has just failed.
    db.storage().write(obj(R"({"_default":{"1":{"rebuilt":true}}})"));
    EXPECT_EQ(db.get(id(1))->members, obj(R"({"rebuilt":true})"));
}

TEST_F(DocumentStoreTest, KeysBeyondOneHundredTwentyEightBits) {
    DocumentStore store(path_);
    auto table = store.table("_user_business");
    const std::string user = "340282366920938463463374607431768211455";  // the largest DocId
    // Two runs of 39 digits, far beyond 128 bits, so this record can be reached by its text key
    // only and not through a DocId.
    const std::string key = user + "123456789012345678901234567890123456789";  // 78 digits
    EXPECT_EQ(table.upsert_key(key, obj(R"({"role":"owner","n":1})")), key);
    EXPECT_EQ(table.upsert_key(key, obj(R"({"n":2})")), key);
    // Keys are brought to one spelling: the leading zeros are dropped, and the returned key is the
    // one stored. The insert on the next line therefore meets a duplicate.
    EXPECT_EQ(table.insert_key("00" + user, obj(R"({"plain":true})")), user);
    EXPECT_THROW(table.insert_key(user, obj(R"({})")), StoreError);
    EXPECT_EQ(read_file(path_), "{\"_user_business\":{\"" + key + "\":{\"role\":\"owner\",\"n\":2},\"" + user +
                                    "\":{\"plain\":true}}}");

    ASSERT_TRUE(table.contains_key(key));
    const auto doc = table.get_key(key);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->key, key);
    // A key too large for a DocId leaves doc_id at its default value, so callers have to use key
    // for such a record. A key that fits fills in both, as the next check and the one on all[1]
    // show.
    EXPECT_EQ(doc->doc_id, DocId());
    EXPECT_EQ(table.get(*DocId::from_string(user))->key, user);
    const auto all = table.all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].key, key);
    EXPECT_EQ(all[1].doc_id, *DocId::from_string(user));
    std::vector<std::string> visited;
    table.for_each([&](std::string_view k, const Json& document) {
        visited.emplace_back(k);
        EXPECT_TRUE(document.is_object());
    });
    EXPECT_EQ(visited, (std::vector<std::string>{key, user}));

    // The third member of an input carries a text key for ids that do not fit a DocId. The second
    // entry has neither an id nor a key and is skipped, so one key comes back.
    const auto written = store.table("_user_business").upsert_multiple_keys(
        {{std::nullopt, json_text::parse(R"({"n":3})"), key}, {std::nullopt, json_text::parse(R"({"s":1})")}});
    EXPECT_EQ(written, (std::vector<std::string>{key}));
    EXPECT_EQ(table.get_key(key)->members, obj(R"({"role":"owner","n":3})"));
    EXPECT_EQ(table.update_keys(obj(R"({"n":4})"), {key}), (std::vector<std::string>{key}));

    // Nothing in the table can be passed, so an insert without an id fails.
    const std::string before = read_file(path_);
    EXPECT_THROW(table.insert(obj(R"({"new":1})")), StoreError);
    EXPECT_EQ(read_file(path_), before);

    // A key must be made of digits and must not be empty; anything else is an error, not a record
    // that is not found. Zero itself keeps one digit, so "000" becomes "0".
    EXPECT_THROW(table.get_key("12a"), StoreError);
    EXPECT_THROW(table.upsert_key("", obj(R"({})")), StoreError);
    EXPECT_EQ(document_key("000"), "0");
    EXPECT_EQ(table.remove_keys({key}), (std::vector<std::string>{key}));
    EXPECT_FALSE(table.contains_key(key));
}

TEST_F(DocumentStoreTest, InsertAfterTheLargestIdFailsAndChangesNothing) {
    JsonDatabase db(path_);
    db.insert(obj(R"({"first":1})"));
    // Both 64-bit halves have all bits set, which makes 2^128 - 1. One more would wrap round, so
    // the insert without an id below has to fail.
    const DocId largest(~std::uint64_t{0}, ~std::uint64_t{0});
    db.upsert(largest, obj(R"({"last":1})"));
    // This is 2^64, the first value that needs the high half. It is inserted after the largest id,
    // so the last record in the file is not the one with the highest id.
    db.insert(obj(R"({"between":1})"), *DocId::from_string("18446744073709551616"));
    const std::string before = read_file(path_);
    EXPECT_THROW(db.insert(obj(R"({"wraps":1})")), StoreError);
    EXPECT_EQ(read_file(path_), before);
    EXPECT_FALSE(db.contains(DocId()));
    EXPECT_EQ(db.get(largest)->members, obj(R"({"last":1})"));
    // Carrying into the high half still works below the largest id.
    db.remove({largest});
    // With the largest record removed the highest id left is 2^64, so the next one is 2^64 + 1.
    EXPECT_EQ(db.insert(obj(R"({"next":1})")), *DocId::from_string("18446744073709551617"));
}

TEST_F(DocumentStoreTest, NothingUnreadableIsWritten) {
    DocumentStore store(path_);
    store.insert(obj(R"({"good":1})"));
    const std::string before = read_file(path_);
    JsonObject deep = obj(R"({"leaf":1})");
    // Wrapping the leaf object MAX_WRITE_DEPTH times gives one level more than that number, even
    // before the table and record levels around it are counted.
    for (int i = 0; i < json_text::MAX_WRITE_DEPTH; ++i) deep = JsonObject{{"d", deep}};
    const std::vector<std::pair<const char*, JsonObject>> cases = {
        {"not finite", JsonObject{{"a", std::numeric_limits<double>::infinity()}}},
        {"invalid UTF-8", JsonObject{{"name", "caf\xe9"}}},
        {"too deep", deep},
    };
    for (const auto& [name, members] : cases) {
        SCOPED_TRACE(name);
        try {
            store.insert(members);
            FAIL() << "no error";
        } catch (const StoreError& e) {
            EXPECT_NE(std::string(e.what()).find("Cannot write JSON text"), std::string::npos) << e.what();
        }
        EXPECT_EQ(read_file(path_), before);
        // The store had to take the record into memory to write it, so the count shows that the
        // failed insert was undone there too.
        EXPECT_EQ(store.size(), 1u);
    }
    // Neither the cache nor a temporary file is left behind.
    EXPECT_EQ(JsonDatabase(path_).get(id(1))->members, obj(R"({"good":1})"));
    std::size_t files = 0;
    // Lock files may stay beside the data file and are left out of the count; a leftover temporary
    // file would make it 2.
    for (const auto& entry : fs::directory_iterator(folder_))
        if (entry.path().extension() != ".lock") ++files;
    EXPECT_EQ(files, 1u);
}

TEST_F(DocumentStoreTest, RepairWritesBackOnlyWhatReadsBack) {
    write_file(path_, R"({"_default":{"1":{"a":1}}}x)");
    DocumentStore store(path_);
    EXPECT_EQ(store.get(id(1))->members, obj(R"({"a":1})"));
    EXPECT_EQ(read_file(path_), R"({"_default":{"1":{"a":1}}})");

    // A leading value the writer refuses (too deep, or beyond the double
    // range) is not written back: the file stays and the read fails.
    std::string deep = "{\"_default\":{\"1\":{\"a\":";
    for (int i = 0; i < json_text::MAX_WRITE_DEPTH; ++i) deep += "[";
    for (int i = 0; i < json_text::MAX_WRITE_DEPTH; ++i) deep += "]";
    deep += "}}}x";
    // 1e400 is beyond the largest double, about 1.8e308. Both texts have a complete leading value,
    // so the only obstacle to a repair is writing that value back.
    for (const std::string& content : {deep, std::string(R"({"_default":{"1":{"a":1e400}}}x)")}) {
        write_file(path_, content);
        EXPECT_THROW(store.all(), StoreError);
        EXPECT_EQ(read_file(path_), content);
    }
}

TEST_F(DocumentStoreTest, KeptRecordTextsWriteTheSameBytes) {
    // A model of each sequence beside the store; the file must be what the
    // reference writer makes of the model after every step.
    struct Step {
        std::string op, table;
        // How many ids count depends on op: insert, upsert, remove and pair use the first, while
        // update and multiple use them all. Erase removes the first and adds the second if there
        // is one.
        std::vector<std::uint64_t> ids;
        // An object for most operations. For pair it is an array of two documents, the first for
        // the named table and the second for "_copy".
        std::string members;
    };
    const std::vector<std::vector<Step>> sequences = {
        {},
        {{"insert", "_default", {1}, R"({"a":1})"}},
        {{"insert", "_default", {1}, R"({"t":"ñandú \"q\" \\ \n\u0001 😀","f":[1.005,1e-05,100.0]})"},
         {"insert", "_default", {2}, R"({"n":[[1,[2,[3]]],{"x":[]}],"big":123456789012345678901234567890})"},
         {"upsert", "_default", {1}, R"({"t":"merged","new":true})"},
         {"insert", "other", {5}, R"({"o":1})"},
         {"update", "_default", {1, 2}, R"({"u":-0.5})"},
         {"upsert", "other", {6}, R"({"o":2})"},
         {"remove", "_default", {1}, ""},
         {"insert", "_default", {1}, R"({"back":1})"},
         {"truncate", "other", {}, ""},
         {"multiple", "other", {7, 5, 7}, R"({"m":"€"})"},
         {"upsert", "_default", {2}, R"({"n":null})"}},
        // One write of a record into two tables (as a document and its
        // category's copy): equal copies, and copies that differ only in a
        // zero's sign or in the order of their members.
        {{"pair", "_default", {8}, R"([{"s":"x","n":[1.5,{"k":true}]},{"s":"x","n":[1.5,{"k":true}]}])"},
         {"pair", "_default", {3}, R"([{"z":0.0,"a":[1,{"b":2}]},{"z":-0.0,"a":[1,{"b":2}]}])"},
         {"pair", "_default", {4}, R"([{"a":1,"b":2},{"b":2,"a":1}])"},
         {"pair", "_default", {5}, R"([{"i":1},{"i":1.0}])"}},
        // Erasing in place moves the last record into the gap, and a new key
        // may take the memory of an erased one: long keys, kept on the heap.
        {{"multiple", "_default", {1000000000000001, 1000000000000002, 1000000000000003, 1000000000000004}, R"({"v":1})"},
         {"erase", "_default", {1000000000000002, 1000000000000005}, R"({"v":2})"},
         {"erase", "_default", {1000000000000004, 1000000000000006}, R"({"v":3})"},
         {"erase", "_default", {1000000000000005}, ""},
         {"multiple", "_default", {1000000000000007, 1000000000000001}, R"({"w":4})"}},
    };
    for (std::size_t s = 0; s < sequences.size(); ++s) {
        SCOPED_TRACE(s);
        // Each sequence starts without a file, so neither ids nor texts carry over from the one
        // before.
        fs::remove(path_);
        DocumentStore store(path_);
        JsonObject model;
        for (const auto& step : sequences[s]) {
            SCOPED_TRACE(step.op);
            auto table = store.table(step.table);
            // A table is added to the model when a step first names it, and later steps find it
            // again. Order matters here, since the final comparison covers the order of tables,
            // records and members.
            JsonObject& modeled = model[step.table].is_object() ? model[step.table].as_object()
                                                                : (model[step.table] = JsonObject()).as_object();
            // Remove and truncate have no members, and the text of a pair is an array, so neither
            // can go through obj.
            const JsonObject members = step.members.empty() || step.op == "pair" ? JsonObject() : obj(step.members);
            // Mirrors an upsert: the record is created if it is absent, then each member is set,
            // which keeps the place of an existing member and adds new ones at the end.
            auto merge = [&](std::uint64_t n) {
                auto& stored = modeled[std::to_string(n)];
                if (!stored.is_object()) stored = JsonObject();
                for (const auto& m : members) stored.as_object()[m.key()] = m.value();
            };
            if (step.op == "insert") {
                table.insert(members, id(step.ids[0]));
                modeled[std::to_string(step.ids[0])] = members;
            } else if (step.op == "upsert") {
                table.upsert(id(step.ids[0]), members);
                merge(step.ids[0]);
            } else if (step.op == "update") {
                std::vector<DocId> ids;
                for (auto n : step.ids) ids.push_back(id(n)), merge(n);
                table.update(members, ids);
            } else if (step.op == "remove") {
                table.remove({id(step.ids[0])});
                // The survivors are copied in order because the store's remove keeps the order of
                // the others. An erase in place might not, which is why the erase step is modelled
                // separately.
                JsonObject kept;
                for (auto& m : modeled)
                    if (m.key() != std::to_string(step.ids[0])) kept[m.key()] = m.value();
                modeled = kept;
            } else if (step.op == "pair") {
                const Json copies = json_text::parse(step.members);
                const std::string key = std::to_string(step.ids[0]);
                // This form of transaction also takes a list of the records that changed, as table
                // and key. Both copies are written and listed in one change, so a text kept for
                // one must not be used for the other when they differ, as 0.0 and -0.0 do.
                store.storage().transact_records([&](JsonObject& tables, TouchedRecords& touched) {
                    for (const char* name : {step.table.c_str(), "_copy"}) {
                        // Compares pointers, not text: the first name in the loop is the very
                        // pointer c_str() returns, so it takes document 0 and "_copy" takes
                        // document 1.
                        const Json& value = copies.as_array()[name == step.table.c_str() ? 0 : 1];
                        if (!tables[name].is_object()) tables[name] = JsonObject();
                        tables[name].as_object()[key] = value;
                        touched.records.emplace_back(name, key);
                    }
                    return true;
                });
                // The reference is used for the last time before "_copy" may be added to the
                // model, so it does not matter whether adding a table moves the existing ones.
                modeled[key] = copies.as_array()[0];
                if (!model["_copy"].is_object()) model["_copy"] = JsonObject();
                model["_copy"].as_object()[key] = copies.as_array()[1];
            } else if (step.op == "erase") {
                // Erases the first id in place and adds the second, in one change.
                auto change = [&](JsonObject& records) {
                    records.erase(std::to_string(step.ids[0]));
                    if (step.ids.size() > 1) records[std::to_string(step.ids[1])] = members;
                };
                store.storage().transact_records([&](JsonObject& tables, TouchedRecords& touched) {
                    change(tables[step.table].as_object());
                    // The erased id is listed along with the added one: a removal counts as a
                    // touched record too.
                    for (auto n : step.ids) touched.records.emplace_back(step.table, std::to_string(n));
                    return true;
                });
                change(modeled);
            } else if (step.op == "truncate") {
                table.truncate();
                modeled = JsonObject();
            } else {
                std::vector<DocumentInput> docs;
                // The model merges the ids one at a time in the given order. For 7, 5, 7 on an
                // emptied table that leaves record 7 before record 5, with the repeat merging into
                // the first.
                for (auto n : step.ids) docs.push_back({id(n), Json(members)}), merge(n);
                table.upsert_multiple(docs);
            }
            // The reference writer builds the whole text from the model at each step, so reused
            // record texts cannot hide an error. The first difference ends the test, as later
            // steps would build on it.
            ASSERT_EQ(read_file(path_), fixtures::reference_json::compact(Json(model)));
        }
    }
}

TEST_F(DocumentStoreTest, FileChangedElsewhereIsReadAgainBeforeTheNextWrite) {
    DocumentStore store(path_);
    store.insert(obj(R"({"v":"mine1"})"), id(1));
    store.insert(obj(R"({"v":"mine2"})"), id(2));
    // Another writer replaces the file (a new inode) ...
    const fs::path other = folder_ / "other.tmp";
    write_file(other, R"({"_default":{"1":{"v":"theirs"},"2":{"v":"mine2"}}})");
    fs::rename(other, path_);
    // Only record 2 is changed, but the whole file is written. If the store relied on its older
    // copy, record 1 would go back to "mine1".
    store.upsert(id(2), obj(R"({"w":1})"));
    EXPECT_EQ(read_file(path_), R"({"_default":{"1":{"v":"theirs"},"2":{"v":"mine2","w":1}}})");
    // ... or rewrites it in place with the same size and a new time.
    const auto before_time = fs::last_write_time(path_);
    // Inode and size stay the same here, as "theirs" and "THEIRS" are equally long, so the time is
    // the one sign of the change. It is set two seconds ahead so that a coarse clock cannot give
    // both versions the same time.
    write_file(path_, R"({"_default":{"1":{"v":"THEIRS"},"2":{"v":"mine2","w":1}}})");
    fs::last_write_time(path_, before_time + std::chrono::seconds(2));
    store.upsert(id(2), obj(R"({"w":2})"));
    EXPECT_EQ(read_file(path_), R"({"_default":{"1":{"v":"THEIRS"},"2":{"v":"mine2","w":2}}})");
}

namespace {
// Counts the entries of this process's descriptor folder in /proc, which exists on Linux. The
// descriptor opened for the listing is counted too, but equally in each call, so differences
// remain exact.
std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}
}  // namespace

// Replaced files are closed in the background: every write's descriptors are
// given back, however many writes run.
TEST_F(DocumentStoreTest, ReplacedFilesAreClosedAfterTheirWrites) {
    DocumentStore store(path_);
    store.insert(obj(R"({"v":0})"), id(1));
    const std::size_t before = open_descriptors();
    for (int i = 1; i <= 300; ++i) store.upsert(id(1), obj(R"({"v":1})"));
    std::size_t after = open_descriptors();
    // The closing may lag behind the last write, so the count is polled up to 200 times at 10 ms,
    // about two seconds. The loop ends as soon as the count is back at the starting level.
    for (int wait = 0; wait < 200 && after > before; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        after = open_descriptors();
    }
    EXPECT_LE(after, before);
    EXPECT_EQ(read_file(path_), R"({"_default":{"1":{"v":1}}})");
}

// The whole table at once: keys and documents in file order, the stored
// documents themselves (not copies), nothing for a missing table, and the
// same refusal as for_each of a document that is not a map.
TEST_F(DocumentStoreTest, WholeTableIsSeenAtOnceInOrder) {
    write_file(path_, R"({"_default":{"3":{"a":1},"1":{"b":[2,{"c":null}]},"20":{}},"bad":{"1":5}})");
    DocumentStore store(path_);
    std::vector<std::string> keys;
    std::vector<std::string> texts;
    store.table().view_all([&](const std::vector<std::string_view>& k, const std::vector<const Json*>& documents) {
        // A failed ASSERT returns from this lambda only and not from the test; the comparisons
        // after the call would then fail as well.
        ASSERT_EQ(k.size(), documents.size());
        for (std::size_t i = 0; i < k.size(); ++i) {
            // Keys arrive as views and documents as pointers, so both are turned into strings of
            // the test's own before the callback returns.
            keys.emplace_back(k[i]);
            texts.push_back(json_text::compact(*documents[i]));
        }
    });
    EXPECT_EQ(keys, (std::vector<std::string>{"3", "1", "20"}));
    EXPECT_EQ(texts, (std::vector<std::string>{R"({"a":1})", R"({"b":[2,{"c":null}]})", "{}"}));

    bool called = false;
    store.table("missing").view_all([&](const auto& k, const auto& documents) {
        called = true;
        EXPECT_TRUE(k.empty());
        EXPECT_TRUE(documents.empty());
    });
    // The callback runs even when the table is missing. Without this flag the two checks inside it
    // could be skipped unnoticed.
    EXPECT_TRUE(called);
    EXPECT_THROW(store.table("bad").view_all([](const auto&, const auto&) {}), StoreError);
}

// Files changed together: all written, or none when any change or write fails.
namespace {

// Changes that cannot be written: one that throws, one that leaves a value
// the reader would refuse.
struct FailingChange {
    const char* what;
    JSONStorage::RecordsChange change;
};
std::vector<FailingChange> failing_changes() {
    return {
        {"a change that fails", [](JsonObject&, TouchedRecords&) -> bool { throw StoreError("refused"); }},
        {"a value the reader would refuse",
         [](JsonObject& tables, TouchedRecords& touched) {
             // The change itself succeeds and asks for a write. The failure comes later, when the
             // text is made, because JSON has no form for NaN.
             tables["_default"].as_object()["9"] = JsonObject{{"n", std::numeric_limits<double>::quiet_NaN()}};
             touched.records.emplace_back("_default", "9");
             return true;
         }},
    };
}

}  // namespace

TEST_F(DocumentStoreTest, FilesChangedTogether) {
    const fs::path second_path = folder_ / "dte_history_2024_01.json";
    DocumentStore first(path_), second(second_path);
    first.insert(obj(R"({"v":1})"), id(1));
    second.insert(obj(R"({"h":1})"), id(1));
    // One new id and one existing id: record 2 is created, while record 1 gains x and keeps h and
    // its place in the file.
    const std::vector<DocumentInput> rows{{id(2), Json(obj(R"({"h":2})"))}, {id(1), Json(obj(R"({"x":0})"))}};
    std::size_t replaced = 0;
    // Each entry pairs a storage with its change, and a table can supply its bulk upsert as such a
    // change. The counter reports how many files were replaced, here both.
    JSONStorage::transact_together(
        {{&first.storage(),
          [](JsonObject& tables, TouchedRecords& touched) {
              tables["_default"].as_object()["2"] = obj(R"({"v":2})");
              touched.records.emplace_back("_default", "2");
              return true;
          }},
         {&second.storage(), second.table().upsert_multiple_change(rows)}},
        &replaced);
    EXPECT_EQ(replaced, 2u);
    EXPECT_EQ(read_file(path_), R"({"_default":{"1":{"v":1},"2":{"v":2}}})");
    EXPECT_EQ(read_file(second_path), R"({"_default":{"1":{"h":1,"x":0},"2":{"h":2}}})");

    const std::string first_before = read_file(path_), second_before = read_file(second_path);
    auto add_to_first = [](JsonObject& tables, TouchedRecords& touched) {
        tables["_default"].as_object()["3"] = obj(R"({"v":3})");
        touched.records.emplace_back("_default", "3");
        return true;
    };
    for (const auto& failure : failing_changes()) {
        // A value that no outcome here could give, so the 0 expected below shows that the counter
        // is reset even when the call throws.
        replaced = 9;
        // The valid change comes first, so it may already have been applied to the first store's
        // tables when the second one fails. The checks below require it to be undone in the file
        // and in memory.
        EXPECT_THROW(JSONStorage::transact_together({{&first.storage(), add_to_first},
                                                     {&second.storage(), failure.change}},
                                                    &replaced),
                     StoreError)
            << failure.what;
        EXPECT_EQ(replaced, 0u) << failure.what;
        EXPECT_EQ(read_file(path_), first_before) << failure.what;
        EXPECT_EQ(read_file(second_path), second_before) << failure.what;
        // Nothing of the failed change stays in what this process reads either.
        EXPECT_FALSE(first.contains(id(3))) << failure.what;
        EXPECT_EQ(second.size(), 2u) << failure.what;
    }
    for (const auto& entry : fs::directory_iterator(folder_))
        EXPECT_NE(entry.path().extension(), ".tmp") << "temporary file left: " << entry.path();
    // A second store on the first one's path: the same file may not appear twice in one call, even
    // through different storage objects.
    DocumentStore again(path_);
    EXPECT_THROW(JSONStorage::transact_together({{&first.storage(), add_to_first}, {&again.storage(), add_to_first}}),
                 StoreError);
    EXPECT_EQ(read_file(path_), first_before);
}

TEST_F(DocumentStoreTest, CompanionChangesNeverHoldTheOthersBack) {
    const fs::path totals_path = folder_ / "totals.json";
    DocumentStore first(path_), totals(totals_path);
    first.insert(obj(R"({"v":1})"), id(1));
    totals.insert(obj(R"({"t":1})"), id(1));
    // The returned change holds the two pointers and not the texts, so the strings behind them
    // must outlive the transaction. Below, key is a local that lasts until the end of its loop
    // pass.
    auto add = [](const char* key, const char* value) {
        return [key, value](JsonObject& tables, TouchedRecords& touched) {
            tables["_default"].as_object()[key] = obj(value);
            touched.records.emplace_back("_default", key);
            return true;
        };
    };
    // Starts with text so that the empty string expected after a success shows that the call
    // clears it.
    std::string error = "stale";
    std::size_t replaced = 0;
    // Companions are passed after the counter, each with a string for its error. The count covers
    // the main files only: two files are written here and replaced is 1.
    JSONStorage::transact_together({{&first.storage(), add("2", R"({"v":2})")}}, &replaced,
                                   {{&totals.storage(), add("2", R"({"t":2})"), &error}});
    EXPECT_EQ(replaced, 1u);
    EXPECT_EQ(error, "");
    EXPECT_EQ(read_file(path_), R"({"_default":{"1":{"v":1},"2":{"v":2}}})");
    EXPECT_EQ(read_file(totals_path), R"({"_default":{"1":{"t":1},"2":{"t":2}}})");

    // A companion that fails leaves its own file as it was and nothing else.
    const std::string totals_before = read_file(totals_path);
    int n = 3;
    for (const auto& failure : failing_changes()) {
        // The main change goes through in each pass, so each one needs a key of its own, 3 and
        // then 4, for the contains check to prove something new.
        const std::string key = std::to_string(n++);
        JSONStorage::transact_together({{&first.storage(), add(key.c_str(), R"({"v":3})")}}, &replaced,
                                       {{&totals.storage(), failure.change, &error}});
        EXPECT_EQ(replaced, 1u) << failure.what;
        // A failing companion is reported through its string and not by an exception, so the call
        // returns normally with the main file replaced.
        EXPECT_NE(error, "") << failure.what;
        EXPECT_TRUE(first.contains(id(std::stoull(key)))) << failure.what;
        EXPECT_EQ(read_file(totals_path), totals_before) << failure.what;
        EXPECT_EQ(totals.size(), 2u) << failure.what;
    }
    // A change that fails takes its companions with it.
    const std::string first_before = read_file(path_);
    // Here the main change throws and the companion's would succeed. The exception reaches the
    // caller, and record 7 must not appear in the totals file.
    EXPECT_THROW(JSONStorage::transact_together(
                     {{&first.storage(), [](JsonObject&, TouchedRecords&) -> bool { throw StoreError("refused"); }}},
                     &replaced, {{&totals.storage(), add("7", R"({"t":7})"), &error}}),
                 StoreError);
    EXPECT_EQ(read_file(path_), first_before);
    EXPECT_EQ(read_file(totals_path), totals_before);
    for (const auto& entry : fs::directory_iterator(folder_))
        EXPECT_NE(entry.path().extension(), ".tmp") << "temporary file left: " << entry.path();
}
