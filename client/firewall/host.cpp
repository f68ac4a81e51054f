/*
 * Builds the root shell commands that velmo runs through sudo, runs them, and reads back from the
 * exit status what happened. root_command wraps the steps in a preamble whose EXIT trap turns the
 * shell variable s into the exit status. Steps such as the install_ferm_conf function add their
 * flag bits to s. run_root_command then runs the command, and root_outcome decodes the status into
 * a RootOutcome.
 */
#include "firewall/host.h"

#include <csignal>

#include "platform/console.h"
#include "platform/process.h"
#include "platform/signals.h"

namespace velmo {

const std::string_view INSTALL_FERM_CONF_FUNCTION =
    "install_ferm_conf() { "
    "f=$(mktemp /etc/ferm/.ferm.conf.XXXXXXXX) && "
    "dd if=\"$1\" of=\"$f\" bs=64K count=4194305 iflag=nofollow,nonblock,fullblock,count_bytes "
    "status=none "
    "2>/dev/null && "
    "[ \"$(sha256sum <\"$f\")\" = \"$2  -\" ] && "
    "chown root:root \"$f\" && chmod 0644 \"$f\" && mv -f \"$f\" /etc/ferm/ferm.conf && "
    "rm -f -- \"$1\" && return 0; "
    "rm -f -- \"$f\"; s=$((s | 1)); return 1; }";

RootOutcome root_outcome(int status) {
    RootOutcome outcome;
    constexpr int ALL_BITS =
        ROOT_FILE_REFUSED | ROOT_TOR_NOT_STARTED | ROOT_INTERRUPTED | ROOT_QUIT;
    // Anything outside ROOT_RAN through ROOT_RAN with every flag set means sudo ran nothing. For
    // example, 1 (a refused password) gives ran false, while 65 gives ran with file_refused.
    if (status < ROOT_RAN || status > (ROOT_RAN | ALL_BITS)) {
        return outcome;
    }
    outcome.ran = true;
    outcome.file_refused = (status & ROOT_FILE_REFUSED) != 0;
    outcome.tor_not_started = (status & ROOT_TOR_NOT_STARTED) != 0;
    // When both interrupt bits are set, SIGINT is the one reported.
    if ((status & ROOT_INTERRUPTED) != 0) {
        outcome.interrupted_by = SIGINT;
    } else if ((status & ROOT_QUIT) != 0) {
        outcome.interrupted_by = SIGQUIT;
    }
    return outcome;
}

std::string root_command(std::string_view steps, RootInterrupts interrupts) {
    std::string script;
    if (interrupts == RootInterrupts::ignored) {
        script += "trap \"\" INT QUIT; ";
    }
    // Inside the single quotes the backslash stays, so bash reads "exit \$s" and expands s only
    // when the trap fires. That way it picks up the bits that steps added later.
    script += "s=64; trap \"exit \\$s\" EXIT; trap exit TERM HUP";
    script += interrupts == RootInterrupts::ignored ? "; " : " INT QUIT; ";
    script += steps;
    return "sudo bash -c '" + script + "'";
}

std::string install_ferm_conf_step(std::string_view source, std::string_view digest) {
    std::string step = "install_ferm_conf ";
    step += source;
    step += ' ';
    step += digest;
    return step;
}

RootOutcome run_root_command(const std::string& command) {
    InterruptDeferral interrupts;
    // Through exec, so that the terminal's signals reach sudo, which hands
    // them on to root's shell, and no shell of velmo's stands between.
    RootOutcome outcome = root_outcome(run_shell_command("exec " + command));
    // The deferred interrupt is acted on only when root ran. A Ctrl+C at sudo's password question
    // just cancels the question.
    if (outcome.ran) {
        interrupts.act_on_it();
    }
    return outcome;
}

void report_not_done() {
    print_line("\n[-] Nothing was done: the administration password was not accepted.");
}

}  // namespace velmo
