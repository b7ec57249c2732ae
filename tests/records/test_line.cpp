// The line's records on a real PostgreSQL (a private server the tests start): three
// stations writing into one database, each row once with its station; a server hung
// with SIGSTOP and one restarted mid-run lose nothing and fail no update; a station
// killed with rows in its spool sends them at its next start; bad locations and a
// newer schema are refused with nothing written.
#include "tests/support/PgServer.h"
#include "tests/support/Programs.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

using namespace trm::testing;

using trm::records::Result;
using trm::records::ResultText;

namespace {

// Every row of database `db`, through the program's own store. A server just restarted
// on a loaded machine may let a connection time out: it is tried again, 12 times.
std::vector<UpdateRecord> serverRows(const Server& s, const QString& db) {
    QString error;
    for (int attempt = 0; attempt < 12; ++attempt) {
        RecordStore store;
        if (store.open(s.uri(db), error)) {
            auto rows = allRows(store, error);
            EXPECT_TRUE(rows.has_value()) << error.toStdString();
            return rows ? *rows : std::vector<UpdateRecord>{};
        }
        QThread::msleep(1000);
    }
    ADD_FAILURE() << error.toStdString();
    return {};
}

QStringList stationArgs(const QString& uri, const QString& name, const QString& stateDir,
                        int slotCount, int units) {
    return {QString("--simulate=%1:%2").arg(slotCount).arg(kFast),
            QString("--units=%1").arg(units),
            "--records=" + uri,
            "--name=" + name,
            "--state-dir=" + stateDir,
            "--json"};
}

} // namespace

TEST(Line, ThreeStationsWriteEveryRowOnceWithItsStation) {
    Server pg;
    ASSERT_TRUE(pg.up());
    pg.create("line3");
    QTemporaryDir dir;
    std::vector<std::unique_ptr<Program>> stations;
    for (const char* name : {"st-a", "st-b", "st-c"}) {
        stations.push_back(std::make_unique<Program>(
            TRM_STATION_BIN, stationArgs(pg.uri("line3"), name, dir.filePath(name), 4, 8)));
    }
    for (auto& s : stations) {
        EXPECT_EQ(s->finish(), 0) << s->err.toStdString();
    }
    const auto rows = serverRows(pg, "line3");
    ASSERT_EQ(rows.size(), 24u);
    std::set<QString> ids;
    std::map<QString, int> perStation;
    for (const UpdateRecord& r : rows) {
        ids.insert(r.id);
        perStation[r.station] += 1;
        EXPECT_EQ(r.result, Result::Ok);
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_TRUE(r.end.isValid());
        EXPECT_FALSE(r.slot.isEmpty());
        EXPECT_FALSE(r.port.isEmpty());
        EXPECT_EQ(r.imagePair, 1);
        EXPECT_EQ(r.mcuSha256.size(), 64);
        EXPECT_EQ(r.durations.size(), 5);
    }
    EXPECT_EQ(ids.size(), 24u);
    EXPECT_EQ(perStation, (std::map<QString, int>{{"st-a", 8}, {"st-b", 8}, {"st-c", 8}}));
    // The report per station and for the line.
    Program one(TRM_STATION_BIN,
                {"--report=csv", "--station=st-b", "--records=" + pg.uri("line3")});
    EXPECT_EQ(one.finish(), 0);
    Program line(TRM_STATION_BIN, {"--report", "--records=" + pg.uri("line3")});
    EXPECT_EQ(line.finish(), 0);
    EXPECT_TRUE(line.out.contains("24 updates: ok 24")) << line.out.toStdString();
    EXPECT_EQ(one.out.trimmed().split('\n').size(), 9); // the header and 8 rows

    // A fourth station's page shows the line: every station in the store, with its slots
    // and totals; one with no heartbeat for 10 s is stale.
    Program paged(TRM_STATION_BIN,
                  stationArgs(pg.uri("line3"), "st-page", dir.filePath("p"), 1, 100) +
                      QStringList{"--http=127.0.0.1:0"});
    int port = 0;
    ASSERT_TRUE(paged.waitUntil([&] {
        for (const QJsonObject& o : paged.events("station")) {
            port = o["http_port"].toInt();
        }
        return port > 0;
    }));
    QNetworkAccessManager net;
    QNetworkReply* reply =
        net.get(QNetworkRequest(QUrl(QString("http://127.0.0.1:%1/api/line").arg(port))));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    ASSERT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
    const QJsonArray list =
        QJsonDocument::fromJson(reply->readAll()).object()["stations"].toArray();
    reply->deleteLater();
    std::map<QString, QJsonObject> byName;
    for (const QJsonValue& v : list) {
        byName[v["name"].toString()] = v.toObject();
    }
    ASSERT_EQ(byName.size(), 4u);
    for (const char* name : {"st-a", "st-b", "st-c"}) {
        const QJsonObject st = byName[name];
        EXPECT_EQ(st["ok"].toInt(), 8) << name;
        EXPECT_EQ(st["slots"].toArray().size(), 4) << name;
        EXPECT_EQ(st["stale"].toBool(), st["heartbeat_age_s"].toDouble() > 10) << name;
    }
    EXPECT_FALSE(byName["st-page"]["stale"].toBool());
    EXPECT_EQ(byName["st-page"]["slots"].toArray()[0].toObject()["label"].toString(), "S1");
}

// The server hung (every process stopped) for a while, then restarted, during one
// station's run: every update ends ok and every row arrives exactly once.
TEST(Line, AHungAndARestartedServerLoseNoRowAndFailNoUpdate) {
    Server pg;
    ASSERT_TRUE(pg.up());
    pg.create("faults");
    QTemporaryDir dir;
    Program station(TRM_STATION_BIN, stationArgs(pg.uri("faults"), "st-f", dir.path(), 4, 8));
    ASSERT_TRUE(station.waitUntil([&] { return inPhase(station, "S4", "boot-loader"); }));
    // Hung while the first four units end: their rows wait in the spool, and the JSON
    // says so.
    pg.signal("STOP");
    auto held = [&] {
        for (const QJsonObject& o : station.events("station")) {
            if (o["records_held"].toInt() >= 4) {
                return true;
            }
        }
        return false;
    };
    const bool sawHeld = station.waitUntil(held);
    pg.signal("CONT");
    ASSERT_TRUE(sawHeld);
    // Restarted while the next four are under way.
    ASSERT_TRUE(station.waitUntil([&] { return station.events("slot").size() > 60; }));
    pg.stop();
    QThread::msleep(500);
    pg.start();
    ASSERT_EQ(station.finish(), 0) << station.err.toStdString();
    ASSERT_EQ(station.events("result").size(), 8u);
    for (const QJsonObject& r : station.events("result")) {
        EXPECT_EQ(r["result"].toString(), "ok");
    }
    const auto rows = serverRows(pg, "faults");
    ASSERT_EQ(rows.size(), 8u);
    std::set<QString> ids;
    for (const UpdateRecord& r : rows) {
        ids.insert(r.id);
        EXPECT_EQ(r.result, Result::Ok) << r.id.toStdString();
    }
    EXPECT_EQ(ids.size(), 8u);
}

// A station killed while the server hung, with the end of one round and the start of
// the next in its spool: at its next start every row arrives once, and the updates it
// left under way are closed wherever their rows were (the spool or the server), after
// the spool has sent what it held, so none stays unfinished and the count is theirs.
TEST(Line, AKilledStationsUnfinishedRowsAreClosedWhereverTheyWere) {
    Server pg;
    ASSERT_TRUE(pg.up());
    pg.create("killed");
    QTemporaryDir dir;
    std::set<QString> ended;
    {
        Program first(TRM_STATION_BIN, stationArgs(pg.uri("killed"), "st-k", dir.path(), 2, 8));
        // The first round's begin rows are on the server.
        ASSERT_TRUE(first.waitUntil([&] {
            return inPhase(first, "S1", "boot-loader") && inPhase(first, "S2", "boot-loader");
        }));
        ASSERT_TRUE(first.waitUntil([&] { return serverRows(pg, "killed").size() == 2; }));
        pg.signal("STOP");
        const bool sawHeld = first.waitUntil([&] {
            for (const QJsonObject& o : first.events("station")) {
                if (o["records_held"].toInt() >= 4) {
                    return true;
                }
            }
            return false;
        });
        first.signal(SIGKILL);
        first.finish();
        pg.signal("CONT");
        ASSERT_TRUE(sawHeld) << first.out.toStdString();
        for (const QJsonObject& r : first.events("result")) {
            ended.insert(r["record_id"].toString());
        }
    }
    Program next(TRM_STATION_BIN, stationArgs(pg.uri("killed"), "st-k", dir.path(), 1, 1));
    ASSERT_EQ(next.finish(), 0) << next.err.toStdString();
    int said = 0;
    for (const QJsonObject& o : next.events("station")) {
        said += o["closed_unfinished"].toInt();
    }
    const auto rows = serverRows(pg, "killed");
    std::set<QString> ids;
    int closed = 0, okAfter = 0;
    for (const UpdateRecord& r : rows) {
        ids.insert(r.id);
        const bool endedBefore = ended.count(r.id) > 0;
        if (r.result == Result::InterruptedStationStopped) {
            ++closed;
            EXPECT_FALSE(endedBefore) << r.id.toStdString();
        } else {
            EXPECT_EQ(r.result, Result::Ok) << r.id.toStdString();
            okAfter += endedBefore ? 0 : 1;
        }
    }
    EXPECT_EQ(ids.size(), rows.size());
    EXPECT_GE(ended.size(), 2u);
    EXPECT_EQ(okAfter, 1); // the next station's own
    EXPECT_EQ(rows.size(), ended.size() + 1 + closed);
    EXPECT_GE(closed, 1);
    EXPECT_EQ(said, closed) << next.out.toStdString();
}

// A station killed with rows in its spool (the server down) sends them at its next
// start; it starts although the server does not answer, as it has written there before.
TEST(Line, RowsHeldByAKilledStationArriveAtItsNextStart) {
    Server pg;
    ASSERT_TRUE(pg.up());
    pg.create("held");
    QTemporaryDir dir;
    {
        Program first(TRM_STATION_BIN, stationArgs(pg.uri("held"), "st-h", dir.path(), 1, 1));
        ASSERT_EQ(first.finish(), 0) << first.err.toStdString();
    }
    pg.stop();
    {
        Program down(TRM_STATION_BIN, stationArgs(pg.uri("held"), "st-h", dir.path(), 2, 2));
        ASSERT_TRUE(down.waitUntil([&] { return down.events("result").size() >= 2; }));
        bool warned = false;
        for (const QJsonObject& o : down.events("station")) {
            warned = warned || o.contains("records_warning");
        }
        EXPECT_TRUE(warned);
        // Two updates held, though each holds a begin and an end in the spool.
        int mostHeld = 0;
        for (const QJsonObject& o : down.events("station")) {
            mostHeld = std::max(mostHeld, o["records_held"].toInt());
        }
        EXPECT_EQ(mostHeld, 2);
        down.signal(SIGKILL);
        down.finish();
    }
    {
        // One that ends by itself says what stays held, the same in its totals, which
        // come last.
        Program ends(TRM_STATION_BIN, stationArgs(pg.uri("held"), "st-h", dir.path(), 1, 1));
        ASSERT_EQ(ends.finish(), 0) << ends.err.toStdString();
        ASSERT_FALSE(ends.lines.empty());
        const QJsonObject last = ends.lines.back();
        EXPECT_EQ(last["event"].toString(), "totals");
        EXPECT_EQ(last["records_held"].toInt(), 3);
        EXPECT_TRUE(ends.out.contains("records: 3 update(s) stay in the spool"))
            << ends.out.toStdString();
    }
    pg.start();
    Program next(TRM_STATION_BIN, stationArgs(pg.uri("held"), "st-h", dir.path(), 1, 1));
    ASSERT_EQ(next.finish(), 0) << next.err.toStdString();
    const auto rows = serverRows(pg, "held");
    ASSERT_EQ(rows.size(), 5u);
    for (const UpdateRecord& r : rows) {
        EXPECT_EQ(r.result, Result::Ok) << r.id.toStdString();
    }
}

// A runner whose server hangs (every process stopped) as the update ends: it ends while
// the server is still stopped, says truly where its row is (the spool), and the row
// arrives once the server is back, once.
TEST(Line, ARunnerEndsWhileItsServerHangsAndSaysWhereItsRowIs) {
    Server pg;
    ASSERT_TRUE(pg.up());
    pg.create("stalled");
    QTemporaryDir state;
    qputenv("XDG_STATE_HOME", state.path().toLocal8Bit());
    Program run(TRM_RUNNER_BIN,
                {QString("--simulate=%1").arg(kFast), "--records=" + pg.uri("stalled"), "--json"});
    ASSERT_TRUE(run.waitUntil([&] {
        return std::any_of(run.lines.begin(), run.lines.end(), [](const QJsonObject& o) {
            return o["phase"].toString() == "boot-loader";
        });
    }));
    pg.signal("STOP");
    const int status = run.finish(); // with the server still stopped
    pg.signal("CONT");
    EXPECT_EQ(status, 0) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("it is kept in the spool " + state.path().toLocal8Bit()))
        << run.err.toStdString();
    Program next(TRM_STATION_BIN,
                 stationArgs(pg.uri("stalled"), "st-s", state.path() + "/trm415", 1, 1));
    ASSERT_EQ(next.finish(), 0) << next.err.toStdString();
    qunsetenv("XDG_STATE_HOME");
    const auto rows = serverRows(pg, "stalled");
    ASSERT_EQ(rows.size(), 2u); // the runner's and the station's
    for (const UpdateRecord& r : rows) {
        EXPECT_EQ(r.result, Result::Ok) << r.id.toStdString();
    }
}

// Bad locations and an unusable server: a clear message, exit status 2, nothing written.
TEST(Line, BadLocationsAreRefusedWithNothingWritten) {
    Server pg;
    ASSERT_TRUE(pg.up());
    pg.create("newer");
    {
        trm::records::RecordStore s;
        QString error;
        ASSERT_TRUE(s.open(pg.uri("newer"), error)) << error.toStdString();
    }
    {
        QSqlDatabase c = QSqlDatabase::addDatabase("QPSQL", "bump");
        c.setHostName("127.0.0.1");
        c.setPort(QString(pg.uri("x")).section(':', 2).section('/', 0, 0).toInt());
        c.setUserName("trm415");
        c.setDatabaseName("newer");
        ASSERT_TRUE(c.open());
        QSqlQuery(c).exec("UPDATE trm415_schema SET version = version + 1");
    }
    QSqlDatabase::removeDatabase("bump");
    QTemporaryDir dir;
    struct Case {
        QString records;
        const char* says;
    };
    const QString port = pg.uri("x").section(':', 2).section('/', 0, 0);
    for (const Case& c :
         {Case{QString("postgresql://trm415:secret@127.0.0.1:%1/newer").arg(port), ".pgpass"},
          Case{QString("postgresql://trm415@127.0.0.1:%1/newer?password=x").arg(port), ".pgpass"},
          Case{QString("postgresql://trm415@127.0.0.1:%1/newer?sslpassword=secret").arg(port),
               "sslpassword"},
          Case{":memory:", "must be a file"}, Case{"file:rows?mode=memory", "must be a file"},
          Case{"mysql://trm415@127.0.0.1/newer", "not supported"},
          Case{QString("postgresql://nobody_here@127.0.0.1:%1/newer").arg(port), "nobody_here"},
          Case{pg.uri("newer"), "newer"}}) {
        Program station(TRM_STATION_BIN, {"--simulate=1", "--records=" + c.records,
                                          "--state-dir=" + dir.path(), "--json"});
        EXPECT_EQ(station.finish(), 2) << c.records.toStdString();
        EXPECT_TRUE(station.events("slot").empty());
        EXPECT_TRUE(station.err.contains(c.says)) << station.err.toStdString();
        EXPECT_FALSE(station.err.contains("secret"));
    }
}
