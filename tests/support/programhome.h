#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

/// A private home for the program run as a child process: its store, settings and runtime
/// folder live under one temporary folder, and the environment points there. Log lines go
/// to stderr, where a test can read them.
class ProgramHome
{
public:
    ProgramHome()
    {
        for (const char *sub : {"data", "config", "run"})
            QDir(m_dir.path()).mkpath(QString::fromLatin1(sub));
        QFile::setPermissions(m_dir.filePath(QStringLiteral("run")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        m_env = QProcessEnvironment::systemEnvironment();
        m_env.insert(QStringLiteral("HOME"), m_dir.path());
        m_env.insert(QStringLiteral("XDG_DATA_HOME"), m_dir.filePath(QStringLiteral("data")));
        m_env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
        m_env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.filePath(QStringLiteral("run")));
        m_env.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
    }

    QString path(const QString &name) const { return m_dir.filePath(name); }

    /// What a finished run of the program gave; exitCode -1 when it crashed or hung.
    struct Run {
        int exitCode = -1;
        QByteArray out;
        QByteArray err;
    };

    /// Runs the program in this home, from its folder, for at most 30 s; its stdout goes to
    /// `stdoutFile` when one is given.
    Run run(const QStringList &arguments, const QString &stdoutFile = QString()) const
    {
        QProcess process;
        process.setProcessEnvironment(m_env);
        if (!stdoutFile.isEmpty())
            process.setStandardOutputFile(stdoutFile);
        process.setWorkingDirectory(m_dir.path());
        process.start(QStringLiteral(WIRELARK_EXECUTABLE), arguments);
        Run result;
        if (!process.waitForFinished(30000)) {
            process.kill();
            process.waitForFinished(5000);
            return result;
        }
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = process.readAllStandardOutput();
        result.err = process.readAllStandardError();
        return result;
    }

protected:
    QTemporaryDir m_dir;
    QProcessEnvironment m_env;
};
