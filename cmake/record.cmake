# The record (--history) needs SQLite, and libpq for a PostgreSQL store.
#
# Linux: Debian's libsqlite3-dev, and libpq-dev for libpq's header alone: the
# program loads libpq.so.5 when a PostgreSQL record is named (record/libpq.h). Windows: Debian has no mingw
# SQLite, so the amalgamation is compiled into the static program from source;
# tests/windows/fetch-sqlite.sh fetches it (pinned) and passes its folder as
# BOARDFLASH_SQLITE_SOURCE, and the build checks the file's hash here. The
# Windows program has no PostgreSQL client.
set(BOARDFLASH_SQLITE_SOURCE "" CACHE PATH "Folder with sqlite3.c and sqlite3.h, built into the program (Windows)")
set(BOARDFLASH_SQLITE_SHA256 "60d2f39a3726cd6b9021da6f4e868608d66fbb6528a9f513dc8ffcc640493422"
    CACHE STRING "SHA-256 that sqlite3.c must have (SQLite 3.53.2)")

if(WIN32 OR BOARDFLASH_SQLITE_SOURCE)
  if(NOT EXISTS "${BOARDFLASH_SQLITE_SOURCE}/sqlite3.c")
    message(FATAL_ERROR "This build compiles SQLite from source: run tests/windows/fetch-sqlite.sh DIR and "
                        "give -DBOARDFLASH_SQLITE_SOURCE=DIR")
  endif()
  file(SHA256 "${BOARDFLASH_SQLITE_SOURCE}/sqlite3.c" sqlite_hash)
  if(NOT sqlite_hash STREQUAL BOARDFLASH_SQLITE_SHA256)
    message(FATAL_ERROR "${BOARDFLASH_SQLITE_SOURCE}/sqlite3.c has SHA-256 ${sqlite_hash}, "
                        "not the pinned ${BOARDFLASH_SQLITE_SHA256}")
  endif()
  enable_language(C)
  add_library(boardflash_sqlite STATIC "${BOARDFLASH_SQLITE_SOURCE}/sqlite3.c")
  target_include_directories(boardflash_sqlite SYSTEM PUBLIC "${BOARDFLASH_SQLITE_SOURCE}")
  # What the record does not use stays out; threads are serialized by the store itself.
  target_compile_definitions(boardflash_sqlite PRIVATE SQLITE_DQS=0 SQLITE_OMIT_LOAD_EXTENSION
                             SQLITE_DEFAULT_FOREIGN_KEYS=1 SQLITE_THREADSAFE=2)
  add_library(SQLite::SQLite3 ALIAS boardflash_sqlite)
else()
  find_package(SQLite3 REQUIRED)
endif()

if(NOT WIN32)
  find_package(PostgreSQL REQUIRED)
endif()
