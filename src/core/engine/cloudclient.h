#pragma once

#include "packet/packetjson.h"

#include <QList>
#include <QString>

#include <functional>

class QNetworkAccessManager;

/// Base URL of the packet-set service for the cloud login: WIRELARK_CLOUD_URL from the
/// environment when set, else the build's WIRELARK_CLOUD_BASE_URL.
QString cloudBaseURL();

/// Letters, combining marks and digits only (Unicode), lower-cased.
QString sanitizedUsername(const QString &username);

using FetchCompletion = std::function<void(const QString &error, const QList<PacketJSONSet> &sets)>;

/// Asks the packet-set service for sets: GET of a set URL (empty username) or POST of the
/// login items "un" and "pw64". Waits at most 5 seconds in a local event loop that ignores
/// user input, then calls `completion` exactly once, on this thread, before returning.
/// Error texts begin with "Error:". Neither the password nor the URL is ever logged.
void fetchPacketSets(const QString &url, const QString &username, const QString &password,
                     const FetchCompletion &completion);
/// The same on a given network access manager (tests).
void fetchPacketSets(QNetworkAccessManager &manager, const QString &url, const QString &username,
                     const QString &password, const FetchCompletion &completion);
