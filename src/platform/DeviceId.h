#pragma once

#include <QByteArray>
#include <QString>

namespace tovi {

// This machine's identifier as sent to the node service when the hosted peer
// is registered or released: an upper-case UUID text, or "unknown".
//
// The raw machine id must not leave the machine, so the identifier is the
// app-specific id derived from /etc/machine-id the way
// sd_id128_get_machine_app_specific() derives it (HMAC-SHA256 keyed with the
// machine id over the app id, shaped as a version-4 UUID). Computed once.
QString platformDeviceId();

// The derivation on the contents of a machine-id file; "unknown" for
// anything that is not 32 hexadecimal digits (a trailing newline allowed) or
// an all-zero id.
QString deviceIdFromMachineId(const QByteArray &machineIdFile);

} // namespace tovi
