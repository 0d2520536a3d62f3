// A copy of the peers service for the Avahi tests: publishes and/or browses like the program and
// prints what the window would show. Output lines (flushed at once):
//   available 0|1
//   published NAME PORT            (whenever the published name or state changes)
//   rows ROW ROW ...               (after every change of the list; fields percent-encoded:
//                                   name,address,port,cell text,callable)
//   searching 0|1                  (when browsing starts or stops)
// Options: --publish, --browse, --server S --user U (one registered account), --seconds N (quit
// after N seconds; default: run until killed), --press-again (press the Bonjour button a second
// time once a peer is listed).
#include <cstdio>

#include <QCoreApplication>
#include <QTimer>

#include "telvaro/contacts/peers/NRdvModel.h"
#include "telvaro/contacts/peers/TLBonjour.h"

using namespace telvaro::contacts::peers;

namespace {

QByteArray Field(const QVariant& v) {
    return v.toString().toUtf8().toPercentEncoding();
}

void PrintRows(const NRdvModel& model) {
    QByteArray line = "rows";
    for (int r = 0; r < model.rowCount(); ++r) {
        const QModelIndex i = model.index(r, 0);
        line += ' ' + Field(i.data(NRdvModel::NameRole)) + ',' +
                Field(i.data(NRdvModel::AddressRole)) + ',' + Field(i.data(NRdvModel::PortRole)) +
                ',' + Field(i.data(Qt::DisplayRole)) + ',' +
                (i.data(NRdvModel::CallableRole).toBool() ? "1" : "0");
    }
    std::printf("%s\n", line.constData());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    bool publish = false, browse = false, pressAgain = false;
    QString server, user;
    int seconds = 0;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        const bool more = i + 1 < args.size();
        if (a == "--publish") {
            publish = true;
        } else if (a == "--browse") {
            browse = true;
        } else if (a == "--press-again") {
            pressAgain = true;
        } else if (a == "--server" && more) {
            server = args[++i];
        } else if (a == "--user" && more) {
            user = args[++i];
        } else if (a == "--seconds" && more) {
            seconds = args[++i].toInt();
        } else {
            std::fprintf(stderr, "unknown option %s\n", qPrintable(a));
            return 2;
        }
    }

    TLBonjour bonjour;
    NRdvModel& model = *bonjour.Model();
    for (auto signal : {&NRdvModel::rowsInserted, &NRdvModel::rowsRemoved})
        QObject::connect(&model, signal, [&] { PrintRows(model); });
    QObject::connect(&model, &NRdvModel::dataChanged, [&] { PrintRows(model); });
    QObject::connect(&bonjour, &TLBonjour::SearchingChanged, [](bool on) {
        std::printf("searching %d\n", on ? 1 : 0);
        std::fflush(stdout);
    });
    QObject::connect(&bonjour, &TLBonjour::AvailabilityChanged, [](bool on) {
        std::printf("available %d\n", on ? 1 : 0);
        std::fflush(stdout);
    });
    if (pressAgain)
        QObject::connect(&model, &NRdvModel::rowsInserted, &bonjour, &TLBonjour::Show,
                         Qt::SingleShotConnection);

    if (publish) {
        QVariantList accounts;
        if (!server.isEmpty())
            accounts << QVariantMap{{"Route", server}, {"UserId", user}, {"Enabled", "Y"}};
        bonjour.Register(server.isEmpty() ? QStringList() : QStringList{server}, accounts);
    }
    if (browse) bonjour.Show();
    if (bonjour.Available()) std::printf("available 1\n");
    std::fflush(stdout);

    // The published name changes after a collision: report it as it changes.
    QString shown;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const QString now = bonjour.ServiceStarted() ? bonjour.PublishedName() + ' ' +
                                                           QString::number(bonjour.PublishedPort())
                                                     : QString();
        if (now == shown) return;
        shown = now;
        if (!now.isEmpty()) std::printf("published %s\n", now.toUtf8().constData());
        std::fflush(stdout);
    });
    watch.start(50);
    if (seconds > 0) QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
    return app.exec();
}
