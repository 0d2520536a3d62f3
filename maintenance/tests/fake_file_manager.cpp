// A stand-in for the desktop's file manager on the session bus: owns
// org.freedesktop.FileManager1 and appends each ShowItems call's URIs, one a line, to the file
// named by its argument.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QFile>
#include <QObject>
#include <QStringList>

#include <cstdio>

class FileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

  public:
    explicit FileManager(QString log) : log_(std::move(log)) {}

  public slots:
    void ShowItems(const QStringList& uris, const QString& startupId) {
        Q_UNUSED(startupId);
        QFile f(log_);
        if (f.open(QIODevice::Append)) f.write((uris.join('\n') + '\n').toUtf8());
    }

  private:
    QString log_;
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) return 2;
    FileManager manager(QString::fromLocal8Bit(argv[1]));
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerObject("/org/freedesktop/FileManager1", &manager,
                            QDBusConnection::ExportAllSlots) ||
        !bus.registerService("org.freedesktop.FileManager1")) {
        std::fprintf(stderr, "fake file manager: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    return app.exec();
}

#include "fake_file_manager.moc"
