#pragma once

// A thin owner of SQLite handles: a connection, its statements and one
// transaction guard. Values always go in through bindings, never through the
// SQL text, and every failure becomes a tarnbeck::Error carrying SQLite's own
// message unchanged ("FOREIGN KEY constraint failed"), because that message is
// what the user is shown.
//
//   sqlite::Database db = sqlite::Database::open(path);
//   sqlite::Transaction tx(db);
//   db.prepare("INSERT INTO t (a, b) VALUES (?, ?)").bind(1, "x").bind(2, int64_t{5}).run();
//   tx.commit();

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tarnbeck/base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tarnbeck::local::sqlite {

// SQLite's own failure: its message as display text, and its extended result
// code for callers that must tell a constraint from a full disk.
class SqliteError : public Error {
 public:
  SqliteError(std::string message, int code);
  int code() const noexcept { return code_; }
  std::shared_ptr<const Error> clone() const override;

 private:
  int code_;
};

class Database;

// One prepared statement. Moving hands the statement over; destruction either
// finalises it or, for a statement kept in the connection's cache, resets it
// and clears its bindings so the next user starts clean.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Positions count from 1, as in the SQL text's "?" order.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, const std::optional<std::string>& text);

  // Advances to the next row: true while there is one, false when done.
  bool step();
  // Steps to the end, for statements that give no rows.
  void run();

  bool column_is_null(int column) const;
  std::int64_t column_int64(int column) const;
  // The column's bytes as stored; a NULL fails, since every text column this
  // store reads as text is NOT NULL and a NULL there means a damaged row.
  std::string column_text(int column) const;
  std::optional<std::string> column_optional_text(int column) const;

 private:
  friend class Database;
  Statement(Database& db, sqlite3_stmt* stmt, bool cached);
  Database* db_;
  sqlite3_stmt* stmt_;
  bool cached_;
};

class Database {
 public:
  // Opens (creating when missing) for reading and writing, URI names allowed,
  // without SQLite's own per-connection mutex: the owner serialises all use.
  static Database open(const std::string& path);
  Database(Database&& other) noexcept;
  Database& operator=(Database&&) = delete;
  Database(const Database&) = delete;
  ~Database();

  // Runs a batch of statements that take no values.
  void exec(const char* sql);
  // A statement prepared for this call only.
  Statement prepare(std::string_view sql);
  // A statement prepared once per connection and reused: for the statements
  // a run repeats for every event, where preparing costs as much as running.
  // Only one user of a given text at a time (the owner's lock ensures it).
  Statement cached(const char* sql);

  // The connection's current error as an exception.
  [[noreturn]] void fail(int code) const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  void finalize_all() noexcept;
  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
};

// BEGIN IMMEDIATE at construction, so a writer holds the write lock from its
// first read (a sequence read and the insert it decides stay one step even
// with another process on the file); ROLLBACK on destruction unless committed.
class Transaction {
 public:
  explicit Transaction(Database& db);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit();

 private:
  Database& db_;
  bool open_ = true;
};

}  // namespace tarnbeck::local::sqlite
