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
// statement_timeout.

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

class QSqlQuery;

class RecordsDb {
public:
    enum class Access {
        Write,  // creates the database and schema when missing; refuses a read-only one
        Read,   // the database must exist and hold records; nothing is written
        Existing,  // written, but never created: it must exist and hold records
    };

    // Asked between the tries of a wait for another client's lock: a
    // non-empty answer ("interrupted by SIGTERM") ends the wait with it.
    static void set_stop_check(std::function<QString()> check);

    ~RecordsDb();
    RecordsDb(const RecordsDb&) = delete;
    RecordsDb& operator=(const RecordsDb&) = delete;

    // Null with a message naming the target and the reason when it cannot
    // be opened (missing driver, unreachable server, read-only or foreign
    // file, a newer schema than this program knows).
    static std::unique_ptr<RecordsDb> open(const QString& target, Access access, QString* error);

    const QString& display() const { return target_.display; }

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

    bool list(const RecordFilter& filter, QVector<BoardRecord>* records, QString* error);

    int schema_version() const { return schema_version_; }

    static QString default_station();

private:
    RecordsDb(const RecordsTarget& target, const QString& connection, Access access);
    bool ensure_schema(QString* error);
    // Runs a write (one statement, or a transaction) until it is through.
    bool write(bool transaction, const std::function<QSqlError(QSqlQuery&)>& body, QString* reason);
    QString file_replaced() const;
    void rollback();
    QString failure(const QString& what, const QString& reason) const;

    RecordsTarget target_;
    QString connection_;
    Access access_;
    quint64 file_id_[2] = {0, 0};  // SQLite: the file's device and inode, as opened
    int schema_version_ = 0;
};
