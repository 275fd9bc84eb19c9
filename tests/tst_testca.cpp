#include "testca.h"

#include <QtTest>

// The fixture CA itself: a certificate it issues verifies for its names only when the CA is
// trusted, and a self-signed one never does.
class TestTestCa : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void verifiesOnlyWhatItShould()
    {
        TestCa ca;
        QString error;
        QVERIFY2(ca.create(&error), qPrintable(error));
        const auto good = ca.issue("localhost", {"localhost"}, {"127.0.0.1"}, &error);
        QVERIFY2(!good.isNull(), qPrintable(error));
        const auto self = ca.selfSigned("localhost", {"localhost"}, {"127.0.0.1"}, &error);
        QVERIFY2(!self.isNull(), qPrintable(error));

        QVERIFY(!QSslCertificate::verify({good.certificate}, "localhost").isEmpty());
        ca.trustInThisProcess();
        QVERIFY(QSslCertificate::verify({good.certificate}, "localhost").isEmpty());
        QVERIFY(!QSslCertificate::verify({good.certificate}, "otherhost").isEmpty());
        QVERIFY(!QSslCertificate::verify({self.certificate}, "localhost").isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestTestCa)
#include "tst_testca.moc"
