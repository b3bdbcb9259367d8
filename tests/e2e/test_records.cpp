// The production records on the real things: an SQLite file and a
// PostgreSQL server this test starts for itself. Serial numbers are taken
// by several processes at once (this program, started again in a child
// mode), the way the boards of a gang and the stations of a line take them;
// the records are read back with the built vqprog.

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest>
#include <cstdio>
#include <memory>

#include "pg_server.h"
#include "records.h"

namespace {

constexpr int kChildTimeoutMs = 120000;
constexpr char kChildMode[] = "--take-serials";

// Child mode: open TARGET, take COUNT numbers from COUNTER (created at
// START), print one per line. Exit 1 with the message on stderr otherwise.
int take_serials_child(const QStringList& args)
{
    const QString target = args.value(2);
    const QString counter = args.value(3);
    const qint64 start = args.value(4).toLongLong();
    const int count = args.value(5).toInt();
    QString error;
    const auto db = RecordsDb::open(target, RecordsDb::Access::Write, &error);
    if (!db) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    for (int i = 0; i < count; ++i) {
        qint64 serial = -1;
        if (!db->take_serial(counter, start, &serial, &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
        std::printf("%lld\n", static_cast<long long>(serial));
    }
    return 0;
}

BoardRecord sample(const QString& station, qint64 serial, const QString& verdict, const QString& time)
{
    BoardRecord r;
    r.time_utc = QDateTime::fromString(time, Qt::ISODate);
    r.station = station;
    r.port = QStringLiteral("/dev/ttyACM0");
    r.chip_model = QStringLiteral("VQ4410");
    r.chip_id = QStringLiteral("0x44100001");
    r.boot_version = QStringLiteral("1.2");
    r.flash_id = QStringLiteral("0xEF4017");
    r.flash_name = QStringLiteral("W25Q64, \"8 MB\"");  // a comma and quotes: CSV must quote it
    r.action = QStringLiteral("update-flash");
    r.image_file = QStringLiteral("app.bin");
    r.image_length = 4096;
    r.image_crc = QStringLiteral("0x1234ABCD");
    r.stamps = QStringList{QStringLiteral("flash@0x100=%1").arg(serial, 10, 10, QLatin1Char('0')),
                           QStringLiteral("mcu@0x200=02:00:5E:00:00:10")};
    r.verdict = verdict;
    r.exit_code = verdict == QLatin1String(verdicts::kOk) ? 0 : 1;
    r.seconds = 1.5;
    r.bytes_written = 4096;
    r.bytes_skipped = 0;
    r.serial = serial;
    r.counter = QStringLiteral("line1");
    return r;
}

}  // namespace

class RecordsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void schema_and_version_data();
    void schema_and_version();
    void concurrent_serials_data();
    void concurrent_serials();
    void refused_at_open_data();
    void refused_at_open();
    void server_gone_mid_run();
    void records_command_data();
    void records_command();

private:
    void add_backends();
    QString fresh_target(const QString& backend);

    QTemporaryDir dir_;
    PgServer pg_;
    int databases_ = 0;
};

void RecordsTest::initTestCase()
{
    QVERIFY(dir_.isValid());
    QString error;
    // Not skipped when missing: the records on a server are half of what is tested here.
    QVERIFY2(pg_.start(&error), qPrintable(error));
}

void RecordsTest::add_backends()
{
    QTest::addColumn<QString>("backend");
}

QString RecordsTest::fresh_target(const QString& backend)
{
    const QString name = QStringLiteral("records%1").arg(++databases_);
    if (backend == QLatin1String("sqlite"))
        return dir_.filePath(name + QStringLiteral(".db"));
    QString error;
    if (!pg_.create_database(name, &error))
        qWarning("cannot create database %s: %s", qPrintable(name), qPrintable(error));
    return pg_.url(name);
}

void RecordsTest::schema_and_version_data()
{
    add_backends();
    QTest::newRow("sqlite") << "sqlite";
    QTest::newRow("postgresql") << "postgresql";
}

void RecordsTest::schema_and_version()
{
    QFETCH(QString, backend);
    const QString target = fresh_target(backend);
    QString error;
    {
        // Reading a database that was never written is refused, and creates nothing.
        QVERIFY(!RecordsDb::open(target, RecordsDb::Access::Read, &error));
        QVERIFY2(error.contains("cannot open"), qPrintable(error));
    }
    {
        const auto db = RecordsDb::open(target, RecordsDb::Access::Write, &error);
        QVERIFY2(db, qPrintable(error));
        QCOMPARE(db->schema_version(), kRecordsSchemaVersion);
        QVERIFY2(db->add(sample("st1", 7, verdicts::kOk, "2024-05-01T10:00:00Z"), &error), qPrintable(error));
    }
    // Opened again: the schema and its row are kept, the version is read back.
    const auto again = RecordsDb::open(target, RecordsDb::Access::Write, &error);
    QVERIFY2(again, qPrintable(error));
    QVector<BoardRecord> all;
    QVERIFY2(again->list({}, &all, &error), qPrintable(error));
    QCOMPARE(all.size(), 1);
    const BoardRecord& r = all[0];
    const BoardRecord want = sample("st1", 7, verdicts::kOk, "2024-05-01T10:00:00Z");
    QCOMPARE(r.time_utc, want.time_utc);
    QCOMPARE(r.flash_name, want.flash_name);
    QCOMPARE(r.stamps, want.stamps);
    QCOMPARE(r.image_crc, want.image_crc);
    QCOMPARE(r.serial, qint64(7));
    QCOMPARE(r.bytes_skipped, qint64(0));

    // A database written by a later vqprog is not written by this one.
    {
        QSqlDatabase raw = backend == "sqlite" ? QSqlDatabase::addDatabase("QSQLITE", "raw")
                                               : QSqlDatabase::addDatabase("QPSQL", "raw");
        if (backend == "sqlite") {
            raw.setDatabaseName(target);
        } else {
            raw.setHostName("127.0.0.1");
            raw.setPort(pg_.port());
            raw.setUserName("vq");
            raw.setDatabaseName(target.section('/', -1));
        }
        QVERIFY(raw.open());
        QVERIFY(QSqlQuery(raw).exec("UPDATE vq_meta SET value = '99' WHERE key = 'schema_version'"));
        raw.close();
    }
    QSqlDatabase::removeDatabase("raw");
    for (auto access : {RecordsDb::Access::Write, RecordsDb::Access::Read}) {
        QVERIFY(!RecordsDb::open(target, access, &error));
        QVERIFY2(error.contains("schema version 99; this vqprog knows version 1"), qPrintable(error));
    }
}

void RecordsTest::concurrent_serials_data()
{
    schema_and_version_data();
}

void RecordsTest::concurrent_serials()
{
    QFETCH(QString, backend);
    const QString target = fresh_target(backend);
    constexpr int kProcesses = 3;
    constexpr int kEach = 20;
    constexpr qint64 kStart = 1000;

    // Three processes start at once on a database none of them has created.
    std::vector<std::unique_ptr<QProcess>> children;
    for (int i = 0; i < kProcesses; ++i) {
        children.push_back(std::make_unique<QProcess>());
        children.back()->start(QCoreApplication::applicationFilePath(),
                               {kChildMode, target, "line1", QString::number(kStart), QString::number(kEach)});
    }
    QSet<qint64> seen;
    for (auto& child : children) {
        QVERIFY(child->waitForFinished(kChildTimeoutMs));
        QVERIFY2(child->exitCode() == 0, child->readAllStandardError().constData());
        const QList<QByteArray> lines = child->readAllStandardOutput().trimmed().split('\n');
        QCOMPARE(lines.size(), kEach);
        qint64 last = -1;
        for (const QByteArray& line : lines) {
            const qint64 n = line.toLongLong();
            QVERIFY2(!seen.contains(n), qPrintable(QString("%1 handed out twice").arg(n)));
            QVERIFY(n > last);  // each process sees its numbers rise
            last = n;
            seen.insert(n);
        }
    }
    for (qint64 n = kStart; n < kStart + kProcesses * kEach; ++n)
        QVERIFY2(seen.contains(n), qPrintable(QString("%1 never handed out").arg(n)));

    // A board that failed keeps its number: the record says so, and the next
    // board gets the next number; a new start for an existing counter is ignored.
    QString error;
    const auto db = RecordsDb::open(target, RecordsDb::Access::Write, &error);
    QVERIFY2(db, qPrintable(error));
    qint64 failed = -1;
    qint64 next = -1;
    QVERIFY2(db->take_serial("line1", 1, &failed, &error), qPrintable(error));
    QCOMPARE(failed, kStart + kProcesses * kEach);
    QVERIFY2(db->add(sample("st1", failed, verdicts::kFailed, "2024-05-01T10:00:00Z"), &error), qPrintable(error));
    QVERIFY2(db->take_serial("line1", -1, &next, &error), qPrintable(error));
    QCOMPARE(next, failed + 1);
    // Counters are independent, and an unknown one needs a start.
    QVERIFY2(db->take_serial("line2", 5, &next, &error), qPrintable(error));
    QCOMPARE(next, qint64(5));
    QVERIFY(!db->take_serial("line3", -1, &next, &error));
    QVERIFY2(error.contains("counter line3: no such counter; give --serial-start N"), qPrintable(error));
}

void RecordsTest::refused_at_open_data()
{
    QTest::addColumn<QString>("target");  // "{dir}" stands for the test's folder
    QTest::addColumn<QString>("message");
    QTest::newRow("read-only file") << "{dir}/readonly.db" << "records {dir}/readonly.db: cannot open: the file is read-only";
    QTest::newRow("a folder") << "{dir}" << "records {dir}: cannot open: it is a folder";
    QTest::newRow("no such folder") << "{dir}/missing/r.db" << "cannot open: the folder {dir}/missing does not exist";
    QTest::newRow("not a database") << "{dir}/garbage.db" << "records {dir}/garbage.db: cannot open: ";
    QTest::newRow("unreachable server") << "postgresql://vq:secret@127.0.0.1:1/line"
                                        << "records postgresql://vq:***@127.0.0.1:1/line: cannot open: ";
    QTest::newRow("no database named") << "postgresql://127.0.0.1:5432" << "name the database";
    QTest::newRow("other scheme") << "mysql://127.0.0.1/line" << "a file or a postgresql:// URL";
}

void RecordsTest::refused_at_open()
{
    QFETCH(QString, target);
    QFETCH(QString, message);
    target.replace("{dir}", dir_.path());
    message.replace("{dir}", dir_.path());
    QString error;
    // A records file the operator made read-only after it was written, and one that is not SQLite.
    const QString readonly = dir_.filePath("readonly.db");
    if (!QFile::exists(readonly)) {
        QVERIFY2(RecordsDb::open(readonly, RecordsDb::Access::Write, &error), qPrintable(error));
        QVERIFY(QFile(readonly).setPermissions(QFileDevice::ReadOwner | QFileDevice::ReadGroup));
        QFile garbage(dir_.filePath("garbage.db"));
        QVERIFY(garbage.open(QIODevice::WriteOnly));
        garbage.write(QByteArray(4096, 'x'));
    }

    QVERIFY(!RecordsDb::open(target, RecordsDb::Access::Write, &error));
    QVERIFY2(error.contains(message), qPrintable(error));
    QVERIFY2(!error.contains("secret"), qPrintable(error));
    if (target == readonly)  // reading it is fine
        QVERIFY2(RecordsDb::open(target, RecordsDb::Access::Read, &error), qPrintable(error));
}

void RecordsTest::server_gone_mid_run()
{
    PgServer server;
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    const auto db = RecordsDb::open(server.url("postgres"), RecordsDb::Access::Write, &error);
    QVERIFY2(db, qPrintable(error));
    qint64 serial = -1;
    QVERIFY2(db->take_serial("line1", 41, &serial, &error), qPrintable(error));
    QVERIFY2(db->add(sample("st1", serial, verdicts::kOk, "2024-05-01T10:00:00Z"), &error), qPrintable(error));

    server.stop();
    BoardRecord lost = sample("st1", 42, verdicts::kOk, "2024-05-01T10:00:05Z");
    lost.port = "/dev/pts/7";
    QVERIFY(!db->add(lost, &error));
    QVERIFY2(error.startsWith(QString("records %1: record of update-flash on /dev/pts/7 (serial 42), ok, could not "
                                      "be written: ")
                                  .arg(server.url("postgres"))),
             qPrintable(error));
    QVERIFY(!db->take_serial("line1", -1, &serial, &error));
    QVERIFY2(error.contains("cannot take a number from counter line1"), qPrintable(error));
}

void RecordsTest::records_command_data()
{
    schema_and_version_data();
}

void RecordsTest::records_command()
{
    QFETCH(QString, backend);
    const QString target = fresh_target(backend);
    QString error;
    {
        const auto db = RecordsDb::open(target, RecordsDb::Access::Write, &error);
        QVERIFY2(db, qPrintable(error));
        QVERIFY(db->add(sample("st1", 1, verdicts::kOk, "2024-04-30T23:59:59Z"), &error));
        QVERIFY(db->add(sample("st2", 2, verdicts::kFailed, "2024-05-01T00:00:00Z"), &error));
        QVERIFY(db->add(sample("st1", 3, verdicts::kDeviceGone, "2024-05-02T08:00:00Z"), &error));
    }
    const auto run = [&target](const QStringList& args, QStringList* out, QString* err) {
        QProcess p;
        p.start(VQPROG_PATH, QStringList{"records", target} + args);
        if (!p.waitForFinished(kChildTimeoutMs))
            return -1;
        *out = QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        *err = QString::fromUtf8(p.readAllStandardError());
        return p.exitCode();
    };
    struct Case {
        QStringList args;
        QList<qint64> serials;
    };
    const Case cases[] = {
        {{}, {1, 2, 3}},
        {{"--serial", "2"}, {2}},
        {{"--since", "2024-05-01"}, {2, 3}},
        {{"--since", "2024-05-01T00:00:01Z"}, {3}},
        {{"--station", "st1"}, {1, 3}},
        {{"--station", "st1", "--since", "2024-05-01"}, {3}},
        {{"--serial", "9"}, {}},
    };
    for (const Case& c : cases) {
        for (bool json : {false, true}) {
            QStringList out;
            QString err;
            QCOMPARE(run(c.args + (json ? QStringList{"--json"} : QStringList()), &out, &err), 0);
            QVERIFY2(err.isEmpty(), qPrintable(err));
            if (!json) {
                QCOMPARE(out.value(0), record_column_names().join(','));
                out.removeFirst();
            }
            QCOMPARE(out.size(), c.serials.size());
            for (int i = 0; i < out.size(); ++i) {
                const qint64 serial = c.serials[i];
                const BoardRecord want = sample(serial == 2 ? "st2" : "st1", serial, "", "");
                if (json) {
                    const QJsonObject o = QJsonDocument::fromJson(out[i].toUtf8()).object();
                    QCOMPARE(qint64(o["serial"].toDouble()), serial);
                    QCOMPARE(o["station"].toString(), want.station);
                    QCOMPARE(o["flash_name"].toString(), want.flash_name);
                    QCOMPARE(o["stamps"].toString(), want.stamps.join(' '));
                    QCOMPARE(o["image_length"].toDouble(), 4096.0);
                } else {
                    QVERIFY2(out[i].contains(QString(",%1,\"W25Q64, \"\"8 MB\"\"\",update-flash,app.bin,4096,0x1234ABCD,")
                                                 .arg(want.flash_id)),
                             qPrintable(out[i]));
                    QVERIFY2(out[i].endsWith(QString(",1.5,4096,0,%1,line1").arg(serial)), qPrintable(out[i]));
                }
            }
        }
    }
    QStringList out;
    QString err;
    QCOMPARE(run({"--since", "yesterday"}, &out, &err), 2);
    QVERIFY2(err.startsWith("error: --since takes a date"), qPrintable(err));
    QCOMPARE(run({"--serial", "x"}, &out, &err), 2);
}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (argc > 1 && QLatin1String(argv[1]) == QLatin1String(kChildMode))
        return take_serials_child(QCoreApplication::arguments());
    RecordsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_records.moc"
