#pragma once

// The production records: one row per board action, and named serial-number
// counters, in an SQLite file (one station, nothing to set up) or on a
// PostgreSQL server (a line of stations sharing one counter and one record).
// Storage is Qt's SQL module with its QSQLITE and QPSQL drivers.
//
// Schema (version kRecordsSchemaVersion, created on first use):
//   vq_meta(key TEXT PRIMARY KEY, value TEXT)       -- 'schema_version'
//   vq_counters(name TEXT PRIMARY KEY, next_value BIGINT)
//   vq_records(id, time_utc, station, ..., serial, counter)  -- see kRecordColumns
//
// A serial number is taken in one write transaction that reads and advances
// the counter (SQLite: BEGIN IMMEDIATE, which holds the database's write
// lock from the first statement; PostgreSQL: SELECT ... FOR UPDATE, which
// locks the counter's row until commit). Two boards, in two processes or
// at two stations, therefore never read the same value, and a value once
// advanced past is never handed out again, whatever became of its board.
//
// No wait on another client is endless: each try gives up on a held lock
// within a fraction of a second (SQLite's busy time-out, PostgreSQL's
// lock_timeout) and is tried again until the stop check says to stop or
// kLockWaitLimitMs have passed; a PostgreSQL statement is also bounded by
// statement_timeout. A database that says nothing at all is bounded on this
// side (see RecordsDb::any_given_up).

#include <QDateTime>
#include <QSqlError>
#include <QString>
#include <QStringList>
#include <QVector>
#include <functional>
#include <memory>

constexpr int kRecordsSchemaVersion = 1;

// Where the records live, from the command line's TARGET: a file path or a
// postgresql:// (or postgres://) URL,
//   postgresql://USER:PASSWORD@HOST:PORT/DATABASE?connect_timeout=5&sslmode=require
// Query items are handed to the server's client library as they are; a
// host that starts with '/' (or ?host=/run/postgresql) is a socket folder.
struct RecordsTarget {
    enum class Kind { Sqlite, Postgres };
    Kind kind = Kind::Sqlite;
    QString path;  // SQLite: the file, absolute
    QString host;
    int port = -1;  // -1: the client library's default
    QString database;
    QString user;
    QString password;
    QString options;  // "key=value;key=value" for the driver
    QString display;  // for messages: the target with the password hidden
};
bool parse_records_target(const QString& text, RecordsTarget* target, QString* error);

namespace verdicts {
constexpr char kOk[] = "ok";
constexpr char kFailed[] = "failed";
constexpr char kDeviceGone[] = "device gone";
constexpr char kStopped[] = "stopped";  // by a signal
// Its vqprog did not stop within the grace period; written by the parent
// that killed it, with what the child had announced.
constexpr char kKilled[] = "killed";
}  // namespace verdicts

// The action of the record that closes a board's records: its verdict and
// exit code are the board's, its seconds the whole run's. A board without
// one did not end (its vqprog was killed, or runs still).
constexpr char kBoardAction[] = "board";

// One board action. Numbers below 0 and empty texts are stored as NULL.
struct BoardRecord {
    qint64 id = -1;           // set by the database
    QDateTime time_utc;       // invalid: now
    QString station;          // empty: RecordsDb::default_station()
    QString port;
    QString chip_model;
    QString chip_id;
    QString boot_version;
    QString flash_id;
    QString flash_name;
    QString action;           // "update-mcu", "check-flash", ...
    QString image_file;
    qint64 image_length = -1; // as programmed (stamped)
    QString image_crc;        // as programmed (stamped), hex32_text
    QStringList stamps;       // stamp_value_text of each stamp
    QString verdict;          // verdicts::
    int exit_code = 0;
    double seconds = 0;
    qint64 bytes_written = -1;
    qint64 bytes_skipped = -1;
    qint64 serial = -1;
    QString counter;          // the counter the serial came from, if any
};

// The columns of vq_records in order; the CSV header and the JSON keys.
QStringList record_column_names();

struct RecordFilter {
    qint64 serial = -1;  // -1: any
    QDateTime since;     // invalid: any; else records at or after it
    QString station;     // empty: any
};

// "2024-05-01" (midnight UTC) or an ISO 8601 time ("2024-05-01T13:00:00Z";
// without a zone, UTC). Invalid when it is neither.
QDateTime parse_since(const QString& text);

class RecordsDb {
public:
    enum class Access {
        Write,  // creates the database and schema when missing; refuses a read-only one
        Read,   // the database must exist and hold records; nothing is written
        Existing,  // written, but never created: it must exist and hold records
    };

    // Asked between the tries of a wait for another client's lock, and while
    // a call waits for the database at all: a non-empty answer ("interrupted
    // by SIGTERM") ends the wait with it. Called from any thread.
    static void set_stop_check(std::function<QString()> check);

    ~RecordsDb();
    RecordsDb(const RecordsDb&) = delete;
    RecordsDb& operator=(const RecordsDb&) = delete;

    // Null with a message naming the target and the reason when it cannot
    // be opened (missing driver, unreachable server, read-only or foreign
    // file, a newer schema than this program knows).
    static std::unique_ptr<RecordsDb> open(const QString& target, Access access, QString* error);

    const QString& display() const { return display_; }

    // start >= 0 creates the counter at that number if it does not exist
    // yet (an existing counter keeps its own); start < 0 refuses an unknown
    // counter.
    bool add_counter(const QString& counter, qint64 start, QString* error);

    // The next number of a counter, taken for good; start as add_counter()'s.
    // A counter at the largest 64-bit number refuses: it would pass it.
    bool take_serial(const QString& counter, qint64 start, qint64* serial, QString* error);

    // Writes and commits one record: when this returns true the record
    // survives a crash. The message says which record was lost otherwise.
    bool add(const BoardRecord& record, QString* error);

    // With an SQLite file, one removed or replaced since it was opened is
    // refused: its records are no longer the ones this run writes to.
    bool list(const RecordFilter& filter, QVector<BoardRecord>* records, QString* error);

    int schema_version() const { return schema_version_; }

    static QString default_station();

    // The driver's calls block, and a server that accepts and never answers
    // (or is frozen) would hold them for ever: each call runs on the
    // connection's own thread and is given up when the database has not
    // answered for kAnswerLimitMs, or kStopGraceMs after the stop check
    // spoke. A call given up leaves that thread inside the driver: the
    // process must then end by quick_exit_if_given_up(), not by the usual
    // clean-up, which would close the connection under it.
    static bool any_given_up();
    [[noreturn]] static void quick_exit(int code);
    static int quick_exit_if_given_up(int code);

private:
    class Connection;
    struct Worker;
    RecordsDb() = default;
    // Runs job on the connection's thread (with the connection, null while
    // none is open); false with its error, or one naming what when given up.
    bool call(const QString& what, const std::function<bool(Connection*, QString*)>& job, QString* error);

    Worker* worker_ = nullptr;  // left behind, never freed, once a call was given up
    QString display_;
    int schema_version_ = 0;
    QString given_up_;  // why a call was given up; every later call fails with it
};
