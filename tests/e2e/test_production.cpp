// A production line on simulated chips: the built vqprog stamps each board's
// serial number and MAC address into its images, takes the numbers from a
// counter in an SQLite file or on a PostgreSQL server this test starts for
// itself, and records every board. Judged by what the simulated memories
// hold, the records read back, the exit codes and the "error:" lines.

#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest>
#include <csignal>

#include "pg_server.h"
#include "records.h"
#include "vqprog_bench.h"

using namespace flash_fixtures;

namespace {

constexpr int kFlashStampAt = 0x1000;
constexpr int kMcuStampAt = 0x200;
constexpr uint64_t kMacBase = 0x02005E0000F0;
constexpr int kInfoAt = 372;  // the image info block: length, FlashCRC, complement
const QStringList kStamps{"--stamp", "flash@0x1000:dec:10", "--stamp", "mcu@0x200:mac:02:00:5E:00:00:F0"};

// The flash holds an image with an info block with 0xFF in the block.
QByteArray as_programmed(QByteArray image)
{
    return image.replace(kInfoAt, 12, QByteArray(12, '\xFF'));
}

// An info block valid for the bytes around it, by the simulator's CRC.
QByteArray with_valid_info(const QByteArray& image)
{
    return with_info(image, uint32_t(image.size()), crc(as_programmed(image)));
}

QByteArray flash_image()
{
    return with_valid_info(pattern(40000, 12));
}

QByteArray mcu_image()
{
    QByteArray b = pattern(8192, 11);
    sim_wire::set_u32(b, 4, kInternalFlashBase);
    return b;
}

// What a board with this number must hold: worked out here, not by the tool.
QByteArray stamped_flash(const QByteArray& image, qint64 serial)
{
    QByteArray b = image;
    b.replace(kFlashStampAt, 10, QByteArray::number(serial).rightJustified(10, '0'));
    return with_valid_info(b);
}

QByteArray stamped_mcu(const QByteArray& image, qint64 serial)
{
    QByteArray b = image;
    const uint64_t mac = kMacBase + uint64_t(serial);
    for (int i = 0; i < 6; ++i)
        b[kMcuStampAt + i] = char(mac >> (40 - 8 * i));
    return b;
}

QString mac_text(qint64 serial)
{
    QByteArray b;
    for (int i = 5; i >= 0; --i)
        b.append(char((kMacBase + uint64_t(serial)) >> (8 * i)));
    return QString::fromLatin1(b.toHex(':').toUpper());
}

QString crc_text(const QByteArray& bytes)
{
    return "0x" + QString("%1").arg(crc(bytes), 8, 16, QChar('0')).toUpper();
}

QVector<BoardRecord> of_action(const QVector<BoardRecord>& all, const QString& action)
{
    QVector<BoardRecord> out;
    for (const BoardRecord& r : all) {
        if (r.action == action)
            out << r;
    }
    return out;
}

QString dump(const Outcome& o)
{
    return QString::number(o.exit_code) + "\n" + o.out.join('\n') + "\n" + o.err.join('\n');
}

}  // namespace

class ProductionTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void gang_with_stamps_data();
    void gang_with_stamps();
    void two_stations_data();
    void two_stations();
    void failing_board_keeps_its_number_data();
    void failing_board_keeps_its_number();
    void number_past_its_stamp_recorded_as_failed();
    void server_stopped_mid_run();
    void refused_before_any_board_data();
    void refused_before_any_board();
    void database_faults_data();
    void database_faults();

private:
    RecordsStores stores_;
};

void ProductionTest::initTestCase()
{
    QString error;
    QVERIFY2(stores_.start(&error), qPrintable(error));
}

void ProductionTest::gang_with_stamps_data()
{
    RecordsStores::add_rows();
}

void ProductionTest::gang_with_stamps()
{
    QFETCH(QString, backend);
    const QString target = stores_.fresh(backend);
    Bench line;
    const QStringList ports = line.add_boards(3);
    const QByteArray flash = flash_image();
    const QByteArray mcu = mcu_image();
    line.write("flash.bin", flash);
    line.write("mcu.bin", mcu);
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const Outcome o = line.run(ports + kStamps +
                               QStringList{"--records", target, "--serial-counter", "boards", "--serial-start", "500",
                                           "--station", "bench-1", "update-mcu", "mcu.bin", "update-flash",
                                           "flash.bin", "check-flash"});
    QVERIFY2(o.exit_code == 0, qPrintable(dump(o)));

    const QVector<BoardRecord> all = records_in(target);
    for (const QString& action : {"identify", "update-mcu", "update-flash", "check-flash", "board"})
        QCOMPARE(of_action(all, action).size(), 3);
    QCOMPARE(all.size(), 15);
    // A record's time is its action's start: a board's actions follow one
    // another, each starting once the one before has ended (to a clock tick).
    const QDateTime after = QDateTime::currentDateTimeUtc();
    QMap<QString, QDateTime> ended;
    for (const BoardRecord& r : all) {
        if (r.action == "board")  // the whole run's, from its start
            continue;
        QVERIFY2(r.time_utc >= ended.value(r.port, before).addMSecs(-2), qPrintable(r.action));
        ended[r.port] = r.time_utc.addMSecs(qRound64(r.seconds * 1000));
        QVERIFY2(ended[r.port] <= after, qPrintable(r.action));
    }
    QMap<QString, qint64> serial_of_port;
    for (const BoardRecord& r : all) {
        QCOMPARE(r.verdict, QString("ok"));
        QCOMPARE(r.station, QString("bench-1"));
        QCOMPARE(r.chip_model, QString("VQ4410"));
        QCOMPARE(r.counter, QString("boards"));
        QVERIFY(serial_of_port.value(r.port, r.serial) == r.serial);  // one number per board
        serial_of_port[r.port] = r.serial;
    }
    QCOMPARE(QSet<qint64>(serial_of_port.begin(), serial_of_port.end()), QSet<qint64>({500, 501, 502}));

    for (int i = 0; i < 3; ++i) {
        const qint64 serial = serial_of_port.value(line.sims[i]->slave_path(), -1);
        const QByteArray want_flash = stamped_flash(flash, serial);
        QCOMPARE(line.flash_of(i, flash.size()), as_programmed(want_flash));
        QCOMPARE(line.mcu_of(i, mcu.size()), stamped_mcu(mcu, serial));
        for (const BoardRecord& r : all) {
            if (r.serial != serial)
                continue;
            QCOMPARE(r.stamps, QStringList({QString("flash@0x1000=%1").arg(serial, 10, 10, QChar('0')),
                                            "mcu@0x200=" + mac_text(serial)}));
            if (r.action == "update-flash" || r.action == "check-flash") {
                // The CRC of the image as programmed: this board's own.
                QCOMPARE(r.image_crc, crc_text(want_flash));
                QCOMPARE(r.image_length, qint64(flash.size()));
                QCOMPARE(r.flash_name, QString("W16M"));
            }
            if (r.action == "update-flash")
                QCOMPARE(r.bytes_written, qint64(flash.size()));
        }
    }
    // The final check ran against each board's stamped image, and passed.
    QCOMPARE(o.out.filter(QRegularExpression(": check-flash ok$")).size(), 3);
}

void ProductionTest::two_stations_data()
{
    gang_with_stamps_data();
}

void ProductionTest::two_stations()
{
    QFETCH(QString, backend);
    const QString target = stores_.fresh(backend);
    Bench line;
    const QStringList ports = line.add_boards(6);
    line.write("flash.bin", flash_image());
    const QStringList common{"--records", target, "--serial-counter", "line", "--serial-start", "1",
                             "--stamp", "flash@0x1000:dec:10", "update-flash", "flash.bin"};
    // Both stations start on a database neither has created.
    auto a = line.start(ports.mid(0, 6) + QStringList{"--station", "a"} + common);
    auto b = line.start(ports.mid(6, 6) + QStringList{"--station", "b"} + common);
    const Outcome oa = Bench::finish(*a);
    const Outcome ob = Bench::finish(*b);
    QVERIFY2(oa.exit_code == 0, qPrintable(dump(oa)));
    QVERIFY2(ob.exit_code == 0, qPrintable(dump(ob)));

    const QVector<BoardRecord> updates = of_action(records_in(target), "update-flash");
    QCOMPARE(updates.size(), 6);
    QSet<qint64> serials;
    QMap<QString, int> per_station;
    for (const BoardRecord& r : updates) {
        QVERIFY2(!serials.contains(r.serial), qPrintable(QString("%1 handed out twice").arg(r.serial)));
        serials << r.serial;
        ++per_station[r.station];
    }
    QCOMPARE(serials, QSet<qint64>({1, 2, 3, 4, 5, 6}));
    QCOMPARE(per_station, (QMap<QString, int>{{"a", 3}, {"b", 3}}));
}

void ProductionTest::failing_board_keeps_its_number_data()
{
    gang_with_stamps_data();
}

void ProductionTest::failing_board_keeps_its_number()
{
    QFETCH(QString, backend);
    const QString target = stores_.fresh(backend);
    Bench line;
    const QStringList ports = line.add_boards(2);
    line.sims[0]->with_device([](SimDevice& d) { d.set_status('l', sim_status::kBadCrc); return 0; });
    const QByteArray flash = flash_image();
    line.write("flash.bin", flash);
    // One at a time: the failing board takes its number first.
    const Outcome o = line.run(ports + QStringList{"--max-parallel", "1", "--records", target, "--serial-counter", "c",
                                                   "--serial-start", "70", "--stamp", "flash@0x1000:dec:10",
                                                   "update-flash", "flash.bin"});
    QCOMPARE(o.exit_code, 1);
    const QVector<BoardRecord> updates = of_action(records_in(target), "update-flash");
    QCOMPARE(updates.size(), 2);
    QCOMPARE(updates[0].port, line.sims[0]->slave_path());
    QCOMPARE(updates[0].serial, qint64(70));
    QCOMPARE(updates[0].verdict, QString("failed"));
    QCOMPARE(updates[0].exit_code, 1);
    QCOMPARE(updates[0].bytes_written, qint64(0));  // its first block was refused
    QCOMPARE(updates[1].serial, qint64(71));
    QCOMPARE(updates[1].verdict, QString("ok"));
    QCOMPARE(line.flash_of(1, flash.size()), as_programmed(stamped_flash(flash, 71)));

    // The failed board's number is not handed out again.
    line.sims[0]->with_device([](SimDevice& d) { d.set_status('l', sim_status::kOk); return 0; });
    QCOMPARE(line.run(ports.mid(0, 2) + QStringList{"--records", target, "--serial-counter", "c", "--stamp",
                                                    "flash@0x1000:dec:10", "update-flash", "flash.bin"})
                 .exit_code,
             0);
    QCOMPARE(line.flash_of(0, flash.size()), as_programmed(stamped_flash(flash, 72)));
}

// A counter past what its stamp holds: the board fails before anything is
// sent, and its number is recorded as failed, in the records named relative
// to where vqprog started although --flash-ini has it work in a folder of its own.
void ProductionTest::number_past_its_stamp_recorded_as_failed()
{
    Bench line;
    const QStringList port = line.add_boards(1);
    line.write("flash.bin", flash_image());
    const Outcome o = line.run(port + QStringList{"--flash-ini", "Flash.ini", "--records", "line.db", "--serial-counter",
                                                  "c", "--serial-start", "10000", "--stamp", "flash@0x1000:dec:4",
                                                  "update-flash", "flash.bin"});
    QCOMPARE(o.exit_code, 1);
    QVERIFY2(o.err.contains("error: stamp flash@0x1000:dec:4: serial number 10000 needs more than 4 digits"),
             qPrintable(dump(o)));
    QCOMPARE(line.frames_received(), 0);
    const QVector<BoardRecord> all = records_in(line.work.filePath("line.db"));
    QCOMPARE(all.size(), 2);
    QCOMPARE(all[0].serial, qint64(10000));
    QCOMPARE(all[0].verdict, QString("failed"));
    QCOMPARE(all[1].action + " " + all[1].verdict, QString("board failed"));
}

void ProductionTest::server_stopped_mid_run()
{
    PgServer server;
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    Bench line;
    const QStringList port = line.add_boards(1);
    const QByteArray flash = flash_image();
    line.write("flash.bin", flash);
    auto p = line.start(port + QStringList{"--json", "--records", server.url("postgres"), "--serial-counter", "c",
                                           "--serial-start", "9", "--stamp", "flash@0x1000:dec:10", "update-flash",
                                           "flash.bin"});
    // Once the update runs (slowed down so it outlasts the server's stop), the server goes.
    QByteArray out;
    while (!out.contains("\"action\":\"update-flash\"") && p->waitForReadyRead(kRunTimeoutMs))
        out += p->readAllStandardOutput();
    line.sims[0]->set_reply_delay_ms(100);
    server.stop();
    line.sims[0]->set_reply_delay_ms(0);
    Outcome o = Bench::finish(*p);
    o.out = lines_of(out) + o.out;

    QCOMPARE(o.exit_code, 1);
    // The board's result still printed: it passed, and the memory says so.
    int passed = 0;
    for (const QString& l : o.out) {
        const QJsonObject e = QJsonDocument::fromJson(l.toUtf8()).object();
        passed += e["event"] == "result" && e["action"] == "update-flash" && e["ok"].toBool();
    }
    QVERIFY2(passed == 1, qPrintable(dump(o)));
    QCOMPARE(line.flash_of(0, flash.size()), as_programmed(stamped_flash(flash, 9)));
    const QStringList errors = o.err.filter(QRegularExpression("^error: "));
    QVERIFY2(errors.filter(QRegularExpression("record of update-flash on " + QRegularExpression::escape(line.sims[0]->slave_path()) +
                                              " \\(serial 9\\), ok, could not be written")).size() == 1,
             qPrintable(dump(o)));
    QVERIFY2(errors.filter("1 record(s) of this board could not be written").size() == 1, qPrintable(dump(o)));
}

void ProductionTest::refused_before_any_board_data()
{
    QTest::addColumn<QStringList>("args");  // FLASH, MCU, DIFF and DB stand for the test's files
    QTest::addColumn<QString>("error");

    const QStringList counter{"--records", "DB", "--serial-counter", "c", "--serial-start", "1"};
    const QStringList update{"update-flash", "FLASH"};
    QTest::newRow("bad syntax") << QStringList{"--stamp", "flash:0x10:dec:4"} + counter + update
                                << "stamp flash:0x10:dec:4: expected MEMORY@OFFSET:FORMAT";
    QTest::newRow("unknown format") << QStringList{"--stamp", "flash@16:dec"} + counter + update
                                    << "stamp flash@16:dec: the format is";
    QTest::newRow("outside the image") << QStringList{"--stamp", "flash@39997:u32be"} + counter + update
                                       << "stamp flash@39997:u32be: bytes 39997..40000 lie outside the image";
    QTest::newRow("overlap") << QStringList{"--stamp", "flash@0x1000:dec:10", "--stamp", "flash@0x1008:u32le"} +
                                    counter + update
                             << "stamp flash@0x1008:u32le: overlaps stamp flash@0x1000:dec:10";
    QTest::newRow("info block") << QStringList{"--stamp", "flash@370:u32le"} + counter + update
                                << "stamp flash@370:u32le: touches the image info block";
    QTest::newRow("diff") << QStringList{"--stamp", "flash@40:u32le"} + counter + QStringList{"update-flash", "DIFF"}
                          << "stamp flash@40:u32le: update.diff is a differential image";
    QTest::newRow("memory not updated") << QStringList{"--stamp", "mcu@0x200:u32le"} + counter + update
                                        << "stamp mcu@0x200:u32le: no action updates the MCU";
    QTest::newRow("serial too long") << QStringList{"--stamp", "flash@0x1000:dec:2", "--serial", "100"} + update
                                     << "stamp flash@0x1000:dec:2: serial number 100 needs more than 2 digits";
    QTest::newRow("MAC past its prefix") << QStringList{"--stamp", "mcu@0x200:mac:02:00:5E:FF:FF:FF", "--serial", "1",
                                                        "update-mcu", "MCU"}
                                         << "would carry past the low three bytes";
    QTest::newRow("no serial") << QStringList{"--stamp", "flash@0x1000:dec:10"} + update
                               << "--stamp needs a serial number";
    QTest::newRow("control character in the station") << QStringList{"--station", "a\x1b[2J"} + update
                                                      << "--station takes a name without control characters";
    QTest::newRow("read-only records") << QStringList{"--records", "READONLY"} + update
                                       << "records READONLY: cannot open: the file is read-only";
    QTest::newRow("unreachable server") << QStringList{"--records", "postgresql://vq:secret@127.0.0.1:1/line"} + update
                                        << "records postgresql://vq:***@127.0.0.1:1/line: cannot open: ";
}

void ProductionTest::refused_before_any_board()
{
    QFETCH(QStringList, args);
    QFETCH(QString, error);
    Bench line;
    const QStringList ports = line.add_boards(2);
    args.replaceInStrings(QRegularExpression("^FLASH$"), line.write("flash.bin", flash_image()));
    args.replaceInStrings(QRegularExpression("^MCU$"), line.write("mcu.bin", mcu_image()));
    const QByteArray record = diff_record(0x20000, pattern(100, 2), crc(pattern(100, 2)));
    args.replaceInStrings(QRegularExpression("^DIFF$"), line.write("update.diff", diff_file(record, uint32_t(record.size()))));
    args.replaceInStrings(QRegularExpression("^DB$"), line.work.filePath("line.db"));
    const QString readonly = line.work.filePath("readonly.db");
    {
        QString e;
        QVERIFY2(RecordsDb::open(readonly, RecordsDb::Access::Write, &e), qPrintable(e));
        QVERIFY(QFile(readonly).setPermissions(QFileDevice::ReadOwner));
    }
    args.replaceInStrings(QRegularExpression("^READONLY$"), readonly);
    error.replace("READONLY", readonly);

    // One board, and a gang whose parent refuses before any child starts.
    const bool one_serial = args.contains("--serial");
    for (const QStringList& boards : QVector<QStringList>{ports.mid(0, 2), ports}) {
        if (one_serial && boards.size() > 2)
            continue;
        const Outcome o = line.run(boards + args);
        QCOMPARE(o.exit_code, 2);
        QVERIFY2(o.err.filter(QRegularExpression("^error: .*" + QRegularExpression::escape(error))).size() >= 1,
                 qPrintable(dump(o)));
        QVERIFY2(!o.err.join('\n').contains("secret"), qPrintable(dump(o)));  // a password is never shown
        QCOMPARE(line.frames_received(), 0);
    }
    if (one_serial) {
        const Outcome gang = line.run(ports + args);
        QCOMPARE(gang.exit_code, 2);
        QVERIFY2(gang.err.filter("error: --serial numbers one board").size() == 1, qPrintable(dump(gang)));
    }
}

void ProductionTest::database_faults_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<int>("boards");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<qint64>("first");  // the counter's next number
    QTest::addColumn<QString>("hold");  // what another client holds: "counter", "records", or "remove" (the file)
    QTest::addColumn<char>("at");  // held once the boards got this frame (0: from the start); else the signal's moment
    QTest::addColumn<int>("signal_number");  // sent once the run waits on what is held, or at `at`
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<QStringList>("expect");  // stderr lines and "record: ACTION VERDICT EXIT"; {port}: every board's; !: never

    const QStringList one{"--max-parallel", "1"};
    for (const char* backend : {"sqlite", "postgresql"}) {
        QTest::addRow("%s: signal while the counter is held", backend)
            << backend << 1 << QStringList() << qint64(1) << "counter" << char(0) << int(SIGINT) << 130
            << QStringList{": interrupted by SIGINT while waiting for a lock another client holds$",
                           "^vqprog: interrupted by SIGINT"};
        QTest::addRow("%s: signal during the last record's write", backend)
            << backend << 1 << QStringList() << qint64(1) << "records" << 'l' << int(SIGTERM) << 143
            << QStringList{"record of update-flash on {port} \\(serial 1\\), ok, could not be written: interrupted by SIGTERM",
                           "^vqprog: interrupted by SIGTERM"};
        QTest::addRow("%s: counter at the largest serial", backend)
            << backend << 2 << one << std::numeric_limits<qint64>::max() - 1 << "" << char(0) << 0 << 1
            << QStringList{"counter c: it is at 9223372036854775807, the largest serial number; the next would pass it",
                           "^record: update-flash ok 0$"};
    }
    QTest::newRow("gang signalled while its children wait on the records")
        << "postgresql" << 3 << QStringList() << qint64(1) << "records" << 'l' << int(SIGINT) << 130
        << QStringList{"^{port}: error: .*record of update-flash on {port} .*, ok, could not be written: interrupted by SIGINT",
                       "^vqprog: interrupted by SIGINT"};
    QTest::newRow("signal mid update") << "sqlite" << 1 << QStringList() << qint64(1) << "" << 'l' << int(SIGTERM)
                                       << 143 << QStringList{"^record: update-flash stopped 143$"};
    // The chip never answers the erase: only the stop ends that wait before its time-out.
    QTest::newRow("signal in the MCU erase wait")
        << "sqlite" << 1 << QStringList{"--stamp", "mcu@0x200:dec:19", "update-mcu", "mcu.bin"} << qint64(1) << ""
        << 'L' << int(SIGTERM) << 143
        << QStringList{"^record: update-mcu stopped 143$", "^vqprog: interrupted by SIGTERM", "!Time over!"};
    QTest::newRow("records file removed during a gang")
        << "sqlite" << 3 << one << qint64(1) << "remove" << 'l' << 0 << 1
        << QStringList{"record of update-flash .* could not be written: the file was removed or replaced since the run",
                       "cannot open: no such file; it was there when the run started"};
    // A server that takes the connection and never answers (connect_timeout=0: the client library would wait for ever).
    QTest::newRow("silent server, signal") << "silent" << 1 << QStringList() << qint64(1) << "" << char(0) << int(SIGTERM)
                                           << 143
                                           << QStringList{"cannot open: interrupted by SIGTERM while waiting for the database",
                                                          "^vqprog: interrupted by SIGTERM"};
    QTest::newRow("silent server, given up") << "silent" << 1 << QStringList() << qint64(1) << "" << char(0) << 0 << 2
                                             << QStringList{"cannot open: no answer from the database within 15 s"};
}

void ProductionTest::database_faults()
{
    QFETCH(QString, backend);
    QFETCH(int, boards);
    QFETCH(QStringList, args);
    QFETCH(qint64, first);
    QFETCH(QString, hold);
    QFETCH(char, at);
    QFETCH(int, signal_number);
    SilentServer silent;
    const bool is_silent = backend == "silent";
    const QString target = is_silent ? silent.url() : stores_.fresh(backend);
    QString error;
    const auto db = is_silent ? nullptr : RecordsDb::open(target, RecordsDb::Access::Write, &error);
    QVERIFY2(is_silent || (db && db->add_counter("c", first, &error)), qPrintable(error));
    QSqlDatabase::removeDatabase("other");
    QSqlDatabase other = QSqlDatabase::addDatabase(backend == "sqlite" ? "QSQLITE" : "QPSQL", "other");
    other.setDatabaseName(backend == "sqlite" ? target : target.section('/', -1));
    other.setHostName("127.0.0.1");
    other.setPort(stores_.server().port());
    other.setUserName("vq");
    QVERIFY(is_silent || other.open());
    QSqlQuery q(other);
    const auto take_hold = [&] {
        if (hold.isEmpty() || hold == "remove" || backend == "sqlite")
            return hold.isEmpty() || (hold == "remove" ? QFile::remove(target) : q.exec("BEGIN IMMEDIATE"));
        return q.exec("BEGIN") && q.exec(hold == "counter" ? "SELECT * FROM vq_counters FOR UPDATE"
                                                           : "LOCK TABLE vq_records IN EXCLUSIVE MODE");
    };

    Bench line;
    const QStringList ports = line.add_boards(boards);
    for (auto& sim : line.sims) {
        sim->set_reply_delay_ms(20);
        if (at == 'L')
            sim->with_device([](SimDevice& d) { d.set_silent('L', SimDevice::kAlways); return 0; });
    }
    line.write("flash.bin", flash_image());
    line.write("mcu.bin", mcu_image());
    QTemporaryDir tmp;
    qputenv("TMPDIR", tmp.path().toLocal8Bit());
    QVERIFY(at != 0 || take_hold());
    const QStringList work = args.contains("update-mcu") ? QStringList()
                                                          : QStringList{"--stamp", "flash@0x1000:dec:19", "update-flash", "flash.bin"};
    auto p = line.start(ports + args + QStringList{"--records", target, "--serial-counter", "c"} + work);
    qunsetenv("TMPDIR");
    for (int i = 0; at != 0 && i < (args.isEmpty() ? boards : 1); ++i)
        QVERIFY(Bench::reached(line.sims[i].get(), at, 1));
    QVERIFY(at == 0 || take_hold());
    if (!hold.isEmpty() && signal_number != 0)  // a file's lock shows no waiters: time enough to reach it
        QVERIFY(backend == "sqlite" ? (QTest::qWait(1500), true) : QTest::qWaitFor([&] {
            return q.exec("SELECT pg_stat_clear_snapshot()") && q.next() &&
                   q.exec("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'") && q.next() &&
                   q.value(0).toInt() >= boards;
        }));
    if (is_silent && signal_number != 0)
        QTest::qWait(1000);  // well inside the wait for the server
    QElapsedTimer since_signal;
    since_signal.start();
    if (signal_number != 0)
        ::kill(pid_t(p->processId()), signal_number);
    const Outcome o = Bench::finish(*p);
    // "A stop within a second", with room for a busy machine.
    QVERIFY2(!is_silent || signal_number == 0 || since_signal.elapsed() < 5000, qPrintable(dump(o)));
    if (!hold.isEmpty())
        q.exec("ROLLBACK");
    other.close();
    QTEST(o.exit_code, "exit_code");

    QVERIFY(hold != "remove" || !QFile::exists(target));  // never made again
    const QVector<BoardRecord> all = hold == "remove" || is_silent ? QVector<BoardRecord>() : records_in(target);
    QStringList seen = o.err;
    for (const BoardRecord& r : all)
        seen << QString("record: %1 %2 %3").arg(r.action, r.verdict).arg(r.exit_code);
    QFETCH(QStringList, expect);
    for (const QString& e : expect) {
        if (e.startsWith('!')) {
            QVERIFY2(seen.filter(e.mid(1)).isEmpty(), qPrintable(seen.join('\n')));
            continue;
        }
        for (const QString& port : e.contains("{port}") ? ports.filter("/dev/") : QStringList{""}) {
            const QRegularExpression wanted(QString(e).replace("{port}", QRegularExpression::escape(port)));
            QVERIFY2(!seen.filter(wanted).isEmpty(), qPrintable(wanted.pattern() + "\n" + seen.join('\n')));
        }
    }
    // Every board's port was released and its temporary folder removed, also in a gang.
    for (const QString& port : ports.filter("/dev/"))
        QVERIFY(!QFile::exists("/var/lock/LCK.." + port.mid(5).replace('/', '_')));
    QCOMPARE(QDir(tmp.path()).entryList({"vqprog-*"}, QDir::Dirs), QStringList());
    if (is_silent)
        return;
    // Serial numbers come out whole, past the 53 bits of a double.
    const Outcome json = line.run({"records", target, "--json"});
    for (int i = 0; i < all.size(); ++i)
        QVERIFY2(json.out.value(i).contains(QString("\"serial\":%1,").arg(all[i].serial)), qPrintable(json.out.value(i)));
}

QTEST_MAIN(ProductionTest)
#include "test_production.moc"
