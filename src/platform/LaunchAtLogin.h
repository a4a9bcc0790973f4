#pragma once

#include <QString>
#include <memory>

namespace tovi {

// Starting the app at login. On Linux an XDG autostart entry of ours; its
// state is read from the file, never remembered by the app.
class LoginItemService {
public:
    static LoginItemService &shared();
    virtual ~LoginItemService() = default;
    // Our entry is present and not hidden.
    virtual bool isEnabled() const = 0;
    // Both throw Error (domain "NSPOSIXErrorDomain", code errno) on failure.
    virtual void registerApp() = 0;
    virtual void unregisterApp() = 0;
};

// $XDG_CONFIG_HOME/autostart/tovi.desktop, written atomically, Exec naming
// this executable's absolute path.
class XdgAutostartService : public LoginItemService {
public:
    // Empty arguments: the process's autostart folder and executable.
    explicit XdgAutostartService(QString entryPath = {}, QString executable = {});
    static QString defaultEntryPath();
    const QString &entryPath() const { return m_entryPath; }

    bool isEnabled() const override;
    void registerApp() override;
    void unregisterApp() override;

    // The Exec value of an absolute program path, quoted as the Desktop Entry
    // format asks (string escapes applied after the quoting rule).
    static QString quoteExec(const QString &program);

private:
    QString m_entryPath;
    QString m_executable;
};

class FakeLoginItemService : public LoginItemService {
public:
    bool enabled = false;
    int registerCalls = 0;
    int unregisterCalls = 0;
    int failWithErrno = 0; // non-zero: the next calls fail with it
    bool isEnabled() const override { return enabled; }
    void registerApp() override;
    void unregisterApp() override;
};

// The operation behind the "Launch at Login" switch: failures are logged,
// never passed on.
class LaunchAtLogin {
public:
    static void setEnabled(bool on);
    static bool isEnabled() { return LoginItemService::shared().isEnabled(); }
};

} // namespace tovi
