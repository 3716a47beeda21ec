#pragma once
// JSON document stores of one file each.
//
// File format: one JSON object; each member is a table mapping document ids
// (decimal integer text of any length) to documents (objects). The default
// table is "_default"; an empty file is a store without tables; tables and
// documents keep the order in which they were first written. Files are
// written compact with non-ASCII characters as UTF-8; nothing is written that
// the reader would refuse (see json_text): such a change fails with
// StoreError before the file is touched.
//
// Every operation opens the file by its path. Each change reads, changes and
// writes the whole file under a process-wide lock of the file's canonical
// path and an advisory lock across processes (flock on "<file>.lock" beside
// it; reads take it shared), writing a temporary file in the same folder
// that is forced to disk and renamed over the original, so concurrent
// changes are not lost and a crash never leaves half a file. A failed write
// names the system's reason. Parsed tables, and the compact text of each
// record this process wrote, may be reused between operations only while the
// file's identity (device, inode, size, modification time) is unchanged, so
// the writes of other processes are seen at once; a change writes anew only
// the records it touched.
//
// Keys. A document's key is its id as decimal digits. Ids the program computes
// are DocId (128 bits) and every DocId operation works on the key
// DocId::to_string() gives. Keys longer than 128 bits (a user id's digits
// followed by a business id's, for instance) are reached through the *_key
// operations, which take the key as text; those accept any key of digits
// (leading zeros are dropped, so "007" is the key "7") and fail with
// StoreError for anything else. Documents read back carry their key text in
// `key`; `doc_id` is that key as a number, or 0 when it does not fit.
//
// A file that cannot be read (nor repaired) makes reads and changes fail with
// StoreError naming the file, and is never written over by a change; only
// JSONStorage::write replaces it outright (for files rebuilt from built-in data).
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fiscora/utils/json_text.h"
#include "fiscora/utils/uint128.h"

namespace fiscora {

using DocId = Uint128;

class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A stored document with its id.
struct Document {
    DocId doc_id;     // 0 when the key does not fit 128 bits
    JsonObject members;
    std::string key = {};  // the id as stored: decimal digits
};

// A document to write: may carry the id it is to be stored under, as a DocId
// or, for keys beyond 128 bits, as `key` text (used when `doc_id` is empty).
// The value is checked to be a map by the operations that take it.
struct DocumentInput {
    std::optional<DocId> doc_id;
    Json value;
    std::string key = {};
};

// The key text of a document id given as text: digits without leading zeros;
// StoreError for an empty text or one that is not all digits.
std::string document_key(std::string_view key_text);

// What a change reports it touched: the store keeps the compact text of each
// record it wrote and writes anew only the records named here.
struct TouchedRecords {
    bool everything = false;                                   // any record may have changed
    std::vector<std::pair<std::string, std::string>> records;  // table name, key: changed, added or removed
    std::vector<std::string> tables;                           // tables changed as a whole
};

// The plain file storage: no repair; a file that is not valid JSON fails.
class JSONStorage {
public:
    // A missing file is created empty (its folder must exist; StoreError otherwise).
    explicit JSONStorage(std::filesystem::path path);
    virtual ~JSONStorage();
    JSONStorage(const JSONStorage&) = delete;
    JSONStorage& operator=(const JSONStorage&) = delete;

    // The whole file as a map of tables; nothing for an empty store.
    std::optional<JsonObject> read();
    // Replaces the whole file with the map of tables, whatever it held.
    void write(const JsonObject& tables);

    // One read-change-write under the file's lock: `change` gets the tables
    // (empty for an empty store) and answers whether to write them back.
    void transact(const std::function<bool(JsonObject& tables)>& change);
    // The same for changes that name what they touched; a record changed
    // but not named would be written with its old text.
    void transact_records(const std::function<bool(JsonObject& tables, TouchedRecords& touched)>& change);
    using RecordsChange = std::function<bool(JsonObject& tables, TouchedRecords& touched)>;
    // Changes of several store files (each named once) made as one: each
    // change runs as in transact_records, in the order given and under the
    // locks of all the files; then the files to write are written and forced
    // to disk at the same time, and renamed over their files in the order
    // given. A change or a write that fails leaves every file as it was; a
    // rename that fails leaves the files renamed before it changed.
    // `replaced` gets how many of the leading files hold their change (also
    // when it throws).
    // Companions go with the changes without holding them back: one that
    // fails (change, write or rename; `error` says why) is left out and the
    // rest is made; they are renamed after all the changes, and none is made
    // when a change fails.
    struct CompanionChange {
        JSONStorage* storage;
        RecordsChange change;
        std::string* error;  // not null; emptied first, then what failed, if anything
    };
    static void transact_together(const std::vector<std::pair<JSONStorage*, RecordsChange>>& changes,
                                  std::size_t* replaced = nullptr, const std::vector<CompanionChange>& companions = {});
    // One read under the file's lock.
    void view(const std::function<void(const JsonObject& tables)>& reader);

    const std::filesystem::path& path() const { return path_; }
    void close();
    // Whether operations take the lock across processes (default true). Only
    // for measuring what the lock costs: switching it off loses updates when
    // two processes write one file.
    static void use_cross_process_lock(bool use);
    bool closed() const;

protected:
    // Whether trailing garbage behind a complete leading value is cut off.
    virtual bool repairs() const { return false; }

private:
    struct State;
    std::filesystem::path path_;
    std::shared_ptr<State> state_;
};

// Repairs a file with stray text behind a complete store on reading:
// WARNING "JSONDecodeError in <path>: <msg>. Attempting auto-repair...", the
// file rewritten with the leading value, INFO "Successfully repaired <path>
// up to char <n>."; ERROR "Failed to auto-repair <path>: <reason>" when not
// even the start is a JSON value.
class SafeJSONStorage : public JSONStorage {
public:
    using JSONStorage::JSONStorage;

protected:
    bool repairs() const override { return true; }
};

class JsonTable {
public:
    JsonTable(std::shared_ptr<JSONStorage> storage, std::string name);
    virtual ~JsonTable() = default;

    const std::string& name() const { return name_; }

    std::optional<Document> get(const DocId& doc_id) const;
    bool contains(const DocId& doc_id) const;
    std::vector<Document> all() const;
    // Every document of the table in order, without copying it: the visitor
    // gets the key text and the stored document (a map). It runs under the
    // file's lock, so it must not use the store itself; a document is valid
    // only during its call.
    void for_each(const std::function<void(std::string_view key, const Json& document)>& visitor) const;
    // The whole table at once, in order and without copying, for work that
    // is shared among threads: the keys and the documents (maps) side by
    // side, empty for a table that is not in the file. Runs under the file's
    // lock with the checks of for_each; the pointers are valid only during
    // the call.
    void view_all(const std::function<void(const std::vector<std::string_view>& keys,
                                           const std::vector<const Json*>& documents)>& visitor) const;
    std::size_t size() const;

    // With an id: stored under it (StoreError when it exists); without: under
    // one more than the highest id of the table (1 when empty); StoreError
    // and nothing written when that would pass the largest DocId.
    DocId insert(const JsonObject& members, std::optional<DocId> doc_id = std::nullopt);
    // Merges the members into the document with that id (its other members
    // stay), or adds the document under it.
    DocId upsert(const DocId& doc_id, const JsonObject& members);
    // The members replace those of each listed document; an absent id fails
    // and nothing changes.
    std::vector<DocId> update(const JsonObject& members, const std::vector<DocId>& doc_ids);
    // An absent id fails and nothing is removed.
    std::vector<DocId> remove(const std::vector<DocId>& doc_ids);
    void truncate();

    // The same operations with keys as text, of any length (see the top of
    // this file); they answer the keys as stored.
    std::optional<Document> get_key(std::string_view key) const;
    bool contains_key(std::string_view key) const;
    std::string insert_key(std::string_view key, const JsonObject& members);
    std::string upsert_key(std::string_view key, const JsonObject& members);
    std::vector<std::string> update_keys(const JsonObject& members, const std::vector<std::string>& keys);
    std::vector<std::string> remove_keys(const std::vector<std::string>& keys);

protected:
    std::shared_ptr<JSONStorage> storage_;
    std::string name_;
};

class EnhancedTable : public JsonTable {
public:
    using JsonTable::JsonTable;

    // One read and one write for the whole list: each document with an id is
    // merged into (or stored under) that id, one without is skipped; answers
    // the ids in the given order (a document given by `key` text answers its
    // key as a DocId, 0 when it does not fit; upsert_multiple_keys answers
    // the key texts). A value that is not a map fails the whole
    // call with "Document is not a Mapping" and nothing is written. An empty
    // list does not touch the file.
    std::vector<DocId> upsert_multiple(const std::vector<DocumentInput>& documents);
    std::vector<std::string> upsert_multiple_keys(const std::vector<DocumentInput>& documents);
    // The change upsert_multiple makes, for JSONStorage::transact_together,
    // with its checks made now; `stored_keys` gets the keys it stores under.
    // It refers to `documents`, which must outlive it.
    JSONStorage::RecordsChange upsert_multiple_change(const std::vector<DocumentInput>& documents,
                                                      std::vector<std::string>* stored_keys = nullptr) const;
};

// The plain store (plain storage). Operations on the store act on "_default".
class JsonDatabase {
public:
    static constexpr const char* DEFAULT_TABLE = "_default";

    explicit JsonDatabase(std::filesystem::path path);
    virtual ~JsonDatabase();

    // A new table object on the file for every call.
    JsonTable table(const std::string& name = DEFAULT_TABLE) const;
    // Names of the tables in the file, in file order.
    std::vector<std::string> tables() const;

    std::optional<Document> get(const DocId& doc_id) const;
    bool contains(const DocId& doc_id) const;
    std::vector<Document> all() const;
    std::size_t size() const;
    DocId insert(const JsonObject& members, std::optional<DocId> doc_id = std::nullopt);
    DocId upsert(const DocId& doc_id, const JsonObject& members);
    std::vector<DocId> update(const JsonObject& members, const std::vector<DocId>& doc_ids);
    std::vector<DocId> remove(const std::vector<DocId>& doc_ids);
    void truncate();

    // Further operations fail with StoreError.
    void close();
    bool closed() const;

    JSONStorage& storage() const { return *storage_; }
    const std::filesystem::path& path() const { return storage_->path(); }

protected:
    explicit JsonDatabase(std::shared_ptr<JSONStorage> storage);
    std::shared_ptr<JSONStorage> storage_;
};

// The store of period files, history files and mailbox tables: repairing
// storage, EnhancedTable tables.
class DocumentStore : public JsonDatabase {
public:
    explicit DocumentStore(std::filesystem::path path);

    EnhancedTable table(const std::string& name = DEFAULT_TABLE) const;
};

}  // namespace fiscora
