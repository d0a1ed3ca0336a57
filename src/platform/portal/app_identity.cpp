/*
 * Gives the process an application identity the desktop portals can see. tell_portals_who_we_are
 * first calls the portal's Registry. It stops there on a reply or when no portal exists. Otherwise
 * it reads the cgroup text, gets the unit through unit_of_cgroup and that unit's id through
 * app_id_of_unit, and, when the id is not ours, moves into a new scope through move_into_scope.
 * Every outcome goes through done, which logs it and returns the route with its detail. The
 * structs and operators at the top marshal the arguments of systemd's StartTransientUnit.
 */
#include "platform/portal/app_identity.h"

#include <unistd.h>

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <cctype>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/portal/portal_client.h"
#include "util/log.h"

namespace quillora::portal {

// One property of a transient unit (sv), and one auxiliary unit (sa(sv)), as systemd takes them.
struct UnitProperty {
    QString name;
    QDBusVariant value;
};
struct AuxUnit {
    QString name;
    QList<UnitProperty> properties;
};

// Writes the (sv) pair systemd takes for a unit property; the matching operator>> exists because
// qDBusRegisterMetaType needs both directions to compile.
QDBusArgument& operator<<(QDBusArgument& out, const UnitProperty& p) {
    out.beginStructure();
    out << p.name << p.value;
    out.endStructure();
    return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, UnitProperty& p) {
    in.beginStructure();
    in >> p.name >> p.value;
    in.endStructure();
    return in;
}
// An auxiliary unit is (sa(sv)); move_into_scope always sends an empty list of them, but the type
// must still be registered to marshal the a(sa(sv)) argument.
QDBusArgument& operator<<(QDBusArgument& out, const AuxUnit& a) {
    out.beginStructure();
    out << a.name << a.properties;
    out.endStructure();
    return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, AuxUnit& a) {
    in.beginStructure();
    in >> a.name >> a.properties;
    in.endStructure();
    return in;
}

}  // namespace quillora::portal

// Declared outside the namespace, as the macro needs, so QVariant::fromValue can hold these types.
Q_DECLARE_METATYPE(quillora::portal::UnitProperty)
Q_DECLARE_METATYPE(quillora::portal::AuxUnit)

namespace quillora::portal {
namespace {

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// True for an empty text too, so app_id_of_unit drops a trailing "-" as an empty random part.
bool all_alnum(const std::string& text) {
    for (unsigned char c : text)
        if (!std::isalnum(c)) return false;
    return true;
}

// systemd writes a character a unit name may not hold as "\xNN".
std::string unescape_unit(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A file that cannot be opened gives an empty text, which unit_of_cgroup turns into "".
std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Two random_device draws printed in hex back to back, such as "3fa2c1d07b9e": all alphanumeric,
// so app_id_of_unit strips them again from our own scope's name.
std::string random_part() {
    std::random_device device;
    std::ostringstream out;
    out << std::hex << device() << device();
    return out.str();
}

// Errors meaning the portal answers but offers no Registry; tell_portals_who_we_are then tries the
// scope route without logging a refusal.
bool not_offered(const QDBusMessage& reply) {
    const QString name = reply.errorName();
    return name == "org.freedesktop.DBus.Error.UnknownMethod" ||
           name == "org.freedesktop.DBus.Error.UnknownInterface" ||
           name == "org.freedesktop.DBus.Error.UnknownObject";
}

// Errors meaning nobody owns the called bus name, whether portal or user manager.
bool no_such_service(const QDBusMessage& reply) {
    const QString name = reply.errorName();
    return name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
           name == "org.freedesktop.DBus.Error.NameHasNoOwner";
}

Identity done(IdentityRoute route, std::string detail, const std::string& line) {
    log_line("[portal] " + line);
    return {route, std::move(detail)};
}

// Asks the systemd user manager on bus to start a transient scope holding this process's PID, then
// polls cgroup_file until it names that scope or the wait runs out.
Identity move_into_scope(QDBusConnection& bus, const std::string& app_id,
                         const std::filesystem::path& cgroup_file, double wait_sec) {
    // A function-local static, so registration runs once per process, before the first QVariant of
    // these types is marshalled.
    static const bool registered = [] {
        qDBusRegisterMetaType<UnitProperty>();
        qDBusRegisterMetaType<QList<UnitProperty>>();
        qDBusRegisterMetaType<AuxUnit>();
        qDBusRegisterMetaType<QList<AuxUnit>>();
        return true;
    }();
    (void)registered;
    const std::string scope = app_scope_name(app_id, random_part());
    const QList<UnitProperty> properties{
        {"Description", QDBusVariant(QString("Quillora"))},
        {"PIDs", QDBusVariant(QVariant::fromValue(QList<uint>{uint(::getpid())}))},
        // Gone as soon as we are, also after a crash, so no failed unit is left behind.
        {"CollectMode", QDBusVariant(QString("inactive-or-failed"))},
    };
    QDBusMessage start = QDBusMessage::createMethodCall(
        SYSTEMD_SERVICE, SYSTEMD_PATH, SYSTEMD_MANAGER_INTERFACE, "StartTransientUnit");
    // Without auto-start, a missing user manager fails at once with ServiceUnknown instead of the
    // bus trying to activate it.
    start.setAutoStartService(false);
    // The arguments follow StartTransientUnit's ssa(sv)a(sa(sv)): name, job mode, properties, aux
    // units. Job mode "fail" makes the call fail rather than replace a conflicting queued job.
    start << QString::fromStdString(scope) << QString("fail") << QVariant::fromValue(properties)
          << QVariant::fromValue(QList<AuxUnit>{});
    const QDBusMessage reply = bus.call(start, QDBus::Block, CALL_TIMEOUT_MS);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        const std::string why = no_such_service(reply)
                                    ? "no systemd user manager on the session bus"
                                    : reply.errorMessage().toStdString();
        return done(IdentityRoute::unknown, why,
                    "not moved into an app scope (" + why +
                        "): the desktop portals may not know who we are");
    }
    // The job moves us a moment after the call returns; the portal must not look before.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<int>(wait_sec * 1000));
    // Checks every 20 ms, so 5 s allows about 250 reads of the cgroup file.
    while (unit_of_cgroup(read_text(cgroup_file)) != scope) {
        if (std::chrono::steady_clock::now() >= deadline)
            return done(IdentityRoute::unknown, "the user manager did not move us",
                        "the user manager did not move us into " + scope + " in time");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done(IdentityRoute::moved_to_scope, scope, "moved into the app scope " + scope);
}

}  // namespace

// Example: "0::/user.slice/app.slice/app-org.foo.Bar-1a2b.scope" gives
// "app-org.foo.Bar-1a2b.scope". A unified line of "0::/" counts as no answer, so the name=systemd
// line is used. A line without two colons is skipped, and a path without a slash gives "". When
// several lines match, the last one wins.
std::string unit_of_cgroup(const std::string& proc_cgroup) {
    std::string unified, systemd;
    std::istringstream lines(proc_cgroup);
    for (std::string line; std::getline(lines, line);) {
        // hierarchy-ID:controllers:path
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        // The hierarchy id is the text before the first colon; only id "0" with an empty
        // controller list is the unified line.
        if (line.compare(0, first, "0") == 0 && controllers.empty())
            unified = path;
        else if (controllers == "name=systemd")
            systemd = path;
    }
    const std::string& path = !unified.empty() && unified != "/" ? unified : systemd;
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(slash + 1);
}

// Example: "app-gnome-org.foo.Bar-1234.scope" loses ".scope" and "app-", giving
// "gnome-org.foo.Bar-1234". The all-alphanumeric "1234" after the last dash goes, and so does the
// plain word "gnome" before the first, leaving "org.foo.Bar". A name with neither suffix gives "".
std::string app_id_of_unit(const std::string& unit) {
    // app[-<launcher>]-<id>-<random>.scope, app[-<launcher>]-<id>[@<random>].service
    std::string rest;
    if (ends_with(unit, ".scope"))
        rest = unit.substr(0, unit.size() - 6);
    else if (ends_with(unit, ".service"))
        rest = unit.substr(0, unit.size() - 8);
    if (!starts_with(rest, "app-")) return "";
    rest = rest.substr(4);
    // An "@" starts a service instance and ends the id; without one, an all-alphanumeric part
    // after the last dash is taken as the random suffix.
    if (const size_t at = rest.find('@'); at != std::string::npos) {
        rest = rest.substr(0, at);
    } else if (const size_t dash = rest.rfind('-');
               dash != std::string::npos && all_alnum(rest.substr(dash + 1))) {
        rest = rest.substr(0, dash);
    }
    // A launcher's name is one plain word; an application id holds dots.
    if (const size_t dash = rest.find('-');
        dash != std::string::npos && dash > 0 && all_alnum(rest.substr(0, dash)))
        rest = rest.substr(dash + 1);
    return unescape_unit(rest);
}

std::string app_scope_name(const std::string& app_id, const std::string& random) {
    return "app-" + app_id + "-" + random + ".scope";
}

// Only a reply to Register, or having no portal at all, ends the search here. Any other error
// falls through to the scope route; it is logged unless it only says the registry is not offered.
Identity tell_portals_who_we_are(QDBusConnection bus, const std::string& app_id,
                                 const std::filesystem::path& cgroup_file, double move_wait_sec) {
    QDBusMessage reg =
        QDBusMessage::createMethodCall(PORTAL_SERVICE, PORTAL_PATH, REGISTRY_INTERFACE, "Register");
    reg << QString::fromStdString(app_id) << QVariantMap{};
    const QDBusMessage reply = bus.call(reg, QDBus::Block, CALL_TIMEOUT_MS);
    if (reply.type() == QDBusMessage::ReplyMessage)
        return done(IdentityRoute::registered, app_id,
                    "registered with the desktop portal as " + app_id);
    if (no_such_service(reply))
        return done(IdentityRoute::unknown, "no desktop portal",
                    "no desktop portal answers: nothing to tell it");
    if (!not_offered(reply))
        log_line("[portal] the portal's registry refused us (" +
                 reply.errorMessage().toStdString() + "); trying an app scope");

    const std::string unit = unit_of_cgroup(read_text(cgroup_file));
    // The desktop already launched us in a unit carrying our id, such as
    // "app-gnome-org.foo.Bar-1234.scope" for "org.foo.Bar", so nothing is moved.
    if (app_id_of_unit(unit) == app_id)
        return done(IdentityRoute::in_app_scope, unit, "running in the app scope " + unit);
    return move_into_scope(bus, app_id, cgroup_file, move_wait_sec);
}

}  // namespace quillora::portal
