// The contrast measurement that the screen_contrast tests run over the rendered screens: it
// flags what a reader cannot tell from its background and passes what they can, from the
// pixels of a frame.

#include "contrast.h"
#include "uidriver.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest/QTest>

#include <memory>

class TestContrast : public QObject
{
    Q_OBJECT

    QQmlEngine m_engine;

    // A window of 300x200 with `body` on a background of `background`.
    std::unique_ptr<QQuickWindow> window(const QString &background, const QString &body)
    {
        QQmlComponent component(&m_engine);
        component.setData(QStringLiteral("import QtQuick\nimport QtQuick.Controls\nWindow { width: 300; height: 200; "
                                         "visible: true; color: \"%1\"\n%2\n}")
                              .arg(background, body)
                              .toUtf8(),
                          QUrl());
        std::unique_ptr<QQuickWindow> shown(qobject_cast<QQuickWindow *>(component.create()));
        if (!shown)
            qWarning() << component.errors();
        UiDriver::settle(100);
        return shown;
    }

    static QStringList texts(const QList<Contrast::Finding> &findings)
    {
        QStringList names;
        for (const Contrast::Finding &finding : findings)
            names << finding.text;
        return names;
    }

private Q_SLOTS:
    void ratioFollowsTheGuidelines_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<double>("expected");
        QTest::newRow("black on white") << "#000000" << "#ffffff" << 21.0;
        QTest::newRow("alike") << "#777777" << "#777777" << 1.0;
        QTest::newRow("order does not matter") << "#ffffff" << "#767676" << 4.54;
        QTest::newRow("hint grey on the light window") << "#9c9c9c" << "#f9f9f9" << 2.61;
    }
    void ratioFollowsTheGuidelines()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(double, expected);
        QCOMPARE(qRound(Contrast::ratio(QColor(a), QColor(b)) * 100), qRound(expected * 100));
    }

    // Faint text and a faint symbol are found, with their measured ratio; dark text, text
    // faded to nothing, disabled text and text under an open popup are not.
    void flagsOnlyWhatShowsTooFaint()
    {
        auto shown = window(QStringLiteral("#fafafa"), QStringLiteral(R"(
            Text { x: 10; y: 10; text: "faint text"; color: "#9c9c9c"; font.pixelSize: 16 }
            Text { x: 10; y: 40; text: "dark text"; color: "#202020"; font.pixelSize: 16 }
            Text { x: 10; y: 70; text: "faded away"; color: "#9c9c9c"; opacity: 0 }
            Text { x: 10; y: 100; text: "disabled"; color: "#9c9c9c"; enabled: false }
            Text { x: 160; y: 10; text: "under a popup"; color: "#9c9c9c"; font.pixelSize: 16 }
            Image { x: 10; y: 130; width: 24; height: 24; source: "qrc:/icons/minus.circle.fill.svg"; opacity: 0.3 }
            Popup { x: 150; y: 0; width: 140; height: 60; visible: true
                    background: Rectangle { color: "#fafafa" } }
        )"));
        QVERIFY(shown);
        const QList<Contrast::Finding> found = Contrast::failures(shown.get(), shown->grabWindow());
        QCOMPARE(texts(found), (QStringList{QStringLiteral("faint text"), QStringLiteral("symbol minus.circle.fill.svg")}));
        QVERIFY2(found.at(0).ratio > 2.3 && found.at(0).ratio < 2.7, qPrintable(Contrast::describe(found.at(0))));
        QCOMPARE(found.at(0).needed, Contrast::textMinimum);
        QCOMPARE(found.at(1).needed, Contrast::symbolMinimum);
    }

    // An open dialog whose title does not fit is reported as cut off; a title that fits is not.
    void findsADialogTitleCutOff()
    {
        auto shown = window(QStringLiteral("#fafafa"), QStringLiteral(R"(
            Dialog { objectName: "long"; width: 200; visible: true; title: "A title far too long to fit in this dialog" }
        )"));
        QVERIFY(shown);
        QList<Contrast::Finding> found = Contrast::failures(shown.get(), shown->grabWindow());
        QCOMPARE(found.size(), 1);
        QVERIFY(found.at(0).cutOff);
        QVERIFY(found.at(0).text.startsWith(QStringLiteral("A title far too long")));

        shown->findChild<QObject *>(QStringLiteral("long"))->setProperty("title", QStringLiteral("Fits"));
        UiDriver::settle(50);
        found = Contrast::failures(shown.get(), shown->grabWindow());
        QVERIFY2(found.isEmpty(), found.isEmpty() ? "" : qPrintable(Contrast::describe(found.at(0))));
    }
};

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    TestContrast test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_contrast.moc"
