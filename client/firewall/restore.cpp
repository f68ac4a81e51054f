/*
 * Puts Tails' firewall back and reports the result. check_backup judges what stands at
 * /tmp/ferm.conf.back, and digest_to_install passes a digest on only for a vouched backup.
 * restore_steps turns that into the root script, which run_root_command runs, and report_restore
 * says what became of the backup. disconnect also ends OpenVPN and forgets the tunnel, and still
 * restores without installing an untrusted backup. reset_firewall refuses outright unless the
 * backup is absent or vouched.
 */
#include "firewall/firewall.h"
#include "firewall/host.h"
#include "platform/console.h"
#include "platform/digest.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "session/settings.h"
#include "tunnel/tunnel.h"

namespace velmo {

namespace {

/// What root may do with /tmp/ferm.conf.back now.
struct BackupCheck {
    // absent is the default, so the early return for a missing file leaves it set.
    enum class State { absent, vouched, changed, unproven, foreign } state = State::absent;
    std::string digest;   ///< when vouched
    std::string foreign;  ///< what stands there, when foreign
};

BackupCheck check_backup() {
    const std::string backup(FERM_BACKUP);
    BackupCheck check;
    // Root would copy what a link points to; a folder or another user's file
    // is not velmo's copy either.
    if (std::optional<std::string> foreign = foreign_entry(backup)) {
        check.state = BackupCheck::State::foreign;
        check.foreign = *foreign;
        return check;
    }
    if (!entry_exists(backup)) {
        return check;
    }
    std::string text = read_own_file(backup);
    switch (trust_backup(text)) {
        case BackupTrust::vouched:
            check.state = BackupCheck::State::vouched;
            // The digest comes from the same text trust_backup judged, so root's install step
            // checks its copy against exactly the bytes velmo vouched for.
            check.digest = sha256_hex(text);
            break;
        case BackupTrust::changed:
            check.state = BackupCheck::State::changed;
            break;
        case BackupTrust::unproven:
            check.state = BackupCheck::State::unproven;
            break;
    }
    return check;
}

std::string restore_steps(bool end_openvpn, const std::optional<std::string>& backup_digest) {
    std::string steps;
    // The function definition goes in only when an install step will call it.
    if (backup_digest) {
        steps += INSTALL_FERM_CONF_FUNCTION;
        steps += "; ";
    }
    // OpenVPN is ended before the backup is installed and the services restart.
    if (end_openvpn) {
        steps += "killall openvpn; ";
    }
    if (backup_digest) {
        steps += install_ferm_conf_step(FERM_BACKUP, *backup_digest);
        steps += "; ";
    }
    // Every step is joined by "; ", so each runs whatever the one before did; network-manager is
    // skipped where it has no init script.
    steps +=
        "[ ! -e /etc/init.d/network-manager ] || /etc/init.d/network-manager restart; "
        "/etc/init.d/ferm restart; /etc/init.d/tor restart";
    return steps;
}

// Only a vouched backup is installed; absent and every other state yield no digest, so root only
// restarts the services.
std::optional<std::string> digest_to_install(const BackupCheck& backup) {
    if (backup.state == BackupCheck::State::vouched) {
        return backup.digest;
    }
    return std::nullopt;
}

/// After a restore: Tor may still be held to a tunnel that will go away.
void report_if_not_restored() {
    // The live file still holding the tun0 limit after a restore means Tails' configuration was
    // not put back.
    if (tor_limited_to_tunnel()) {
        print_line(
            "\n[-] Tails' own firewall configuration could not be restored: velmo has no copy of "
            "it left, and Tor stays limited to the VPN tunnel. Restarting Tails restores it.");
    }
}

/// What a restore that root ran did with the backup.
void report_restore(const BackupCheck& backup, const RootOutcome& outcome) {
    using State = BackupCheck::State;
    // file_refused comes first: a vouched backup that root refused is reported as changed and is
    // not forgotten.
    if (outcome.file_refused || backup.state == State::changed) {
        print_line(
            "\n[-] /tmp/ferm.conf.back was changed behind velmo's back, so it was not installed.");
    } else if (backup.state == State::vouched) {
        // Root's install removed the source file, so velmo drops its vouched digest.
        forget_backup();
    } else if (backup.state == State::unproven) {
        print_line(
            "\n[-] velmo cannot show that /tmp/ferm.conf.back is a copy of Tails' own firewall "
            "configuration, so it was not installed.");
    } else if (backup.state == State::foreign) {
        print_line("\n[-] /tmp/ferm.conf.back is " + backup.foreign +
                   ", not velmo's copy of Tails' firewall configuration, so it was not installed.");
    }
    // Runs whatever the backup's state, absent included.
    report_if_not_restored();
}

}  // namespace

std::string restore_command(const std::optional<std::string>& backup_digest) {
    return root_command(restore_steps(false, backup_digest), RootInterrupts::ignored);
}

std::string disconnect_command(const std::optional<std::string>& backup_digest) {
    return root_command(restore_steps(true, backup_digest), RootInterrupts::ignored);
}

bool disconnect() {
    // Nothing needs sudo, so this counts as success.
    if (!CONNECTED) {
        print_line("\n[-] You are not connected to a VPN server.");
        return true;
    }
    BackupCheck backup = check_backup();
    RootOutcome outcome = run_root_command(disconnect_command(digest_to_install(backup)));
    // sudo ran nothing, so CONNECTED stays true and the tunnel is kept.
    if (!outcome.ran) {
        report_not_done();
        return false;
    }
    // The tunnel is forgotten once root ran, even when the backup was not installed.
    forget_tunnel();
    CONNECTED = false;
    report_restore(backup, outcome);
    return true;
}

void reset_firewall() {
    using State = BackupCheck::State;
    BackupCheck backup = check_backup();
    // Foreign, changed and unproven stop here with nothing run; absent still restarts the services
    // without an install.
    switch (backup.state) {
        case State::foreign:
            print_line("\n[-] Nothing was reset: " + std::string(FERM_BACKUP) + " is " +
                       backup.foreign + ", not velmo's copy of Tails' firewall configuration.");
            return;
        case State::changed:
            print_line(
                "\n[-] Nothing was reset: /tmp/ferm.conf.back was changed behind velmo's back, so "
                "velmo does not install it. Restarting Tails restores Tails' own firewall.");
            return;
        case State::unproven:
            print_line(
                "\n[-] Nothing was reset: velmo cannot show that /tmp/ferm.conf.back is a copy of "
                "Tails' own firewall configuration, so it does not install it. Restarting Tails "
                "restores Tails' own firewall.");
            return;
        case State::absent:
        case State::vouched:
            break;
    }
    RootOutcome outcome = run_root_command(restore_command(digest_to_install(backup)));
    if (!outcome.ran) {
        report_not_done();
        return;
    }
    report_restore(backup, outcome);
}

bool tor_limited_to_tunnel() {
    std::string live;
    // An unreadable live file counts as not limited.
    try {
        live = read_file(std::string(FERM_CONFIG));
    } catch (const SystemError&) {
        return false;
    }
    return live.find(TOR_RULE_REPLACEMENT) != std::string::npos;
}

}  // namespace velmo
