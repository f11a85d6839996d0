/*
 * Wraps one SQLite connection, its prepared statements and a write transaction, turning each
 * failing result code into a SqliteError whose kind comes from the code's primary part. Database
 * owns the connection and a cache of persistent statements keyed by their SQL text. A Statement
 * borrows a handle: it finalises one it owns, but only resets and unbinds a cached one, which
 * Database finalises before closing. Every error path goes through Database::fail, which keeps the
 * connection's own message when its current code matches. Transaction starts at once and rolls
 * back on destruction unless commit succeeded.
 */
#include "tarnbeck/local/sqlite.hpp"

#include <sqlite3.h>

#include <utility>

namespace tarnbeck::local::sqlite {

namespace {

// Extended codes keep the primary code in the low byte, so 787 (a foreign key failure) masks to
// 19, SQLITE_CONSTRAINT, and maps to kInvalidInput.
ErrorKind kind_of(int code) {
  switch (code & 0xff) {
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE:
    case SQLITE_TOOBIG:
      return ErrorKind::kInvalidInput;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_FULL:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_READONLY:
    case SQLITE_PERM:
      return ErrorKind::kIo;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ErrorKind::kTimedOut;
    default:
      return ErrorKind::kOther;
  }
}

}  // namespace

SqliteError::SqliteError(std::string message, int code) : Error(std::move(message), kind_of(code)), code_(code) {}

std::shared_ptr<const Error> SqliteError::clone() const { return std::make_shared<const SqliteError>(*this); }

Statement::Statement(Database& db, sqlite3_stmt* stmt, bool cached) : db_(&db), stmt_(stmt), cached_(cached) {}

// The source's handle becomes null, so its destructor neither resets nor finalises the statement
// now owned here.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), cached_(other.cached_) {}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  // Reset returns the shared statement to its start and clearing drops old values, so the next
  // cached() user binds from nothing.
  if (cached_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT: SQLite copies the bytes, so a temporary argument is fine.
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  // fail always throws, so a chain of binds stops at the first rejected one.
  if (rc != SQLITE_OK) db_->fail(rc);
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) db_->fail(rc);
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  if (text) return bind(index, std::string_view(*text));
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) db_->fail(rc);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // fail throws for every other code, so control never leaves without a value.
  db_->fail(rc);
}

void Statement::run() {
  while (step()) {
  }
}

bool Statement::column_is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::column_text(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) {
    // A null pointer means either a NULL value or failed allocation; the connection's code tells
    // them apart.
    if (sqlite3_errcode(db_->handle()) == SQLITE_NOMEM) db_->fail(SQLITE_NOMEM);
    const char* name = sqlite3_column_name(stmt_, column);
    throw SqliteError(std::string("NULL in text column ") + (name ? name : "?"), SQLITE_MISMATCH);
  }
  // Taken after the text call, the byte count gives the stored length, embedded NUL bytes
  // included.
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::column_optional_text(int column) const {
  if (column_is_null(column)) return std::nullopt;
  return column_text(column);
}

Database Database::open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // SQLite hands back a handle even for a failed open, to carry the message.
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    // Closing also releases the handle SQLite returns for a failed open.
    sqlite3_close_v2(db);
    throw SqliteError(std::move(message), code);
  }
  // Errors then carry extended codes; kind_of masks them back to primary ones.
  sqlite3_extended_result_codes(db, 1);
  return Database(db);
}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Database::~Database() {
  if (db_ == nullptr) return;
  // Cached statements are finalised first so that the connection closes at once instead of waiting
  // on them.
  finalize_all();
  sqlite3_close_v2(db_);
}

void Database::finalize_all() noexcept {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
}

void Database::exec(const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string text = message != nullptr ? message : sqlite3_errstr(rc);
    // The message is SQLite's allocation and is freed only after it is copied.
    sqlite3_free(message);
    throw SqliteError(std::move(text), sqlite3_extended_errcode(db_));
  }
}

Statement Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) fail(rc);
  return Statement(*this, stmt, false);
}

Statement Database::cached(const char* sql) {
  auto it = cache_.find(std::string_view(sql));
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    // Length -1 reads to the NUL. The key is the text, so equal SQL from different pointers shares
    // one statement.
    int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) fail(rc);
    it = cache_.emplace(sql, stmt).first;
  }
  return Statement(*this, it->second, true);
}

void Database::fail(int code) const {
  // The connection's message belongs to its latest call; when that call did
  // not set one (a misuse caught before reaching the connection) the code's
  // own text is all there is.
  int current = sqlite3_extended_errcode(db_);
  // Only primary parts are compared: code 5 (SQLITE_BUSY) against a current 517 matches and keeps
  // the connection's message and extended code.
  if ((current & 0xff) == (code & 0xff)) throw SqliteError(sqlite3_errmsg(db_), current);
  throw SqliteError(sqlite3_errstr(code), code);
}

Transaction::Transaction(Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  if (!open_) return;
  try {
    db_.exec("ROLLBACK");
  } catch (const Error&) {
    // A failed statement may already have ended the transaction; there is
    // nothing left to undo then.
  }
}

void Transaction::commit() {
  db_.exec("COMMIT");
  // The flag clears only after COMMIT succeeds, so a failed commit still gets a ROLLBACK from the
  // destructor.
  open_ = false;
}

}  // namespace tarnbeck::local::sqlite
