/*
 * Declares the command line on a CLI::App: global options on the root and one subcommand per
 * command, all writing into the single Invocation that Parser holds. ParseArgs parses the
 * arguments, turns help requests into help text and parse errors into a UsageError, and then
 * applies the checks the option declarations do not express: revert needs a version or a tag, and
 * the architecture is lowercased.
 */
#include "client/cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>

#include "client/status.h"

namespace client {
namespace {

// Set on the root and, through Sub, on every subcommand, so any help text ends with the exit codes
// and the sources of the settings.
constexpr const char* kFooter = R"(
Exit codes: 0 ok, 1 server or transfer error, 2 usage error, 3 verification failure
(a digest or size that does not check out), 4 authentication or permission refused,
130 interrupted (a later pull resumes the .part files).

Settings: --url or KIVO_URL (default http://localhost:8089); credentials from --token,
--root-token, KIVO_TOKEN, or the token that `kivo login` keeps in $XDG_CONFIG_HOME/kivo/token;
$XDG_CONFIG_HOME/kivo/config may set url, token_file, cacert, cert, key and insecure
(one "key = value" a line).)";

// The options bind by reference to inv and help_topic, so a Parser must stay in place while app
// parses.
struct Parser {
  CLI::App app{"kivo: push, pull and manage VM templates in a Kivo registry", "kivo"};
  Invocation inv;
  std::string help_topic;

  Parser() {
    app.footer(kFooter);
    // At most one subcommand; zero is allowed so that a bare invocation prints help instead of
    // failing.
    app.require_subcommand(0, 1);
    // With fallthrough, an option that a subcommand does not know passes up to the root, so global
    // options also work after the command name.
    app.fallthrough();
    app.add_option("--url", inv.flags.url, "registry address");
    app.add_option("--token", inv.flags.token, "a session token (Authorization: Bearer)");
    app.add_option("--root-token", inv.flags.root_token, "the registry's root token (basic)");
    app.add_option("--cacert", inv.flags.cacert, "CA certificates (PEM) to trust");
    app.add_option("--cert", inv.flags.cert, "client certificate (PEM)");
    app.add_option("--key", inv.flags.key, "the client certificate's key (PEM)");
    app.add_flag("--insecure", inv.flags.insecure, "do not verify the server's certificate");
    app.add_flag("--json", inv.json, "print machine-readable results");
    app.add_flag("-q,--quiet", inv.quiet, "print nothing but errors");

    auto* push = Sub("push", "push DIR as a new version (only what the registry lacks is sent)");
    push->add_option("DIR", inv.dir, "template directory, as pull writes it")->required();
    push->add_option("--id", inv.id, "template id")->required();
    push->add_option("--tag", inv.tag, "tag of the new version")->required();
    // Case is ignored here; ParseArgs lowercases the value after parsing, so "AMD64" is stored as
    // "amd64".
    push->add_option("--arch", inv.arch, "architecture of a new template")
        ->check(CLI::IsMember({"amd64", "arm64"}, CLI::ignore_case));
    push->add_option("--retries", inv.retries, "new attempts after a broken connection")
        ->check(CLI::NonNegativeNumber);

    auto* pull = Sub("pull", "pull a version into DIR, resuming and verifying every file");
    pull->add_option("ID", inv.id, "template id")->required();
    pull->add_option("DIR", inv.dir, "target directory")->required();
    auto* tag = pull->add_option("--tag", inv.tag, "the version with this tag");
    // --tag and --version exclude each other; without --version inv.version stays -1, which
    // VersionQuery leaves out of the query.
    pull->add_option("--version", inv.version, "the version with this number")
        ->check(CLI::NonNegativeNumber)
        ->excludes(tag);
    pull->add_option("--parallel", inv.parallel, "files downloaded at a time (default 4)")
        ->check(CLI::Range(1, 64));
    pull->add_option("--retries", inv.retries, "new attempts of a file after a broken connection")
        ->check(CLI::NonNegativeNumber);
    // AsSizeValue(false) reads every suffix as a power of 1024: "2M" becomes 2 × 1024 × 1024 =
    // 2097152 bytes per second.
    pull->add_option("--limit-rate", inv.max_rate,
                     "bytes per second of each file (k, M, G suffixes)")
        ->transform(CLI::AsSizeValue(false));

    Sub("ls", "list templates")
        ->add_option("--search", inv.search, "text in name, tag or description");
    auto* info = Sub("info", "the configuration of a version (latest by default)");
    info->add_option("ID", inv.id, "template id")->required();
    auto* info_tag = info->add_option("--tag", inv.tag, "the version with this tag");
    info->add_option("--version", inv.version, "the version with this number")
        ->check(CLI::NonNegativeNumber)
        ->excludes(info_tag);
    Sub("versions", "the versions of a template")
        ->add_option("ID", inv.id, "template id")
        ->required();
    Sub("rm", "delete a template with all its versions")
        ->add_option("ID", inv.id, "template id")
        ->required();
    auto* revert = Sub("revert", "delete a version and every later one");
    revert->add_option("ID", inv.id, "template id")->required();
    // Unlike pull and info, revert may be given neither option here; ParseArgs refuses that case
    // after parsing.
    auto* rtag = revert->add_option("--tag", inv.tag, "the first version with this tag");
    auto* rver = revert->add_option("--version", inv.version, "the version with this number")
                     ->check(CLI::NonNegativeNumber);
    rtag->excludes(rver);
    auto* arch = Sub("arch", "set a template's architecture");
    arch->add_option("ID", inv.id, "template id")->required();
    arch->add_option("ARCH", inv.arch, "amd64 or arm64")
        ->required()
        ->check(CLI::IsMember({"amd64", "arm64"}, CLI::ignore_case));
    Sub("disk", "free and total bytes of the registry's store");
    Sub("status", "the registry's state and version");
    auto* login = Sub("login", "start a session with an API key and keep its token");
    login->add_option("--key-id", inv.key_id, "the API key's id")->required();
    // ExistingFile rejects a missing key file at parse time, before any request is made.
    login->add_option("--key", inv.key_file, "file holding the private key (base64, as issued)")
        ->required()
        ->check(CLI::ExistingFile);
    // The topic goes into help_topic, not the Invocation, because `help` is answered in ParseArgs
    // and never run.
    Sub("help", "help on a command")->add_option("COMMAND", help_topic, "command");
  }

  // Every subcommand gets fallthrough and the footer, so global options work after it and its help
  // shows the footer.
  CLI::App* Sub(const std::string& name, const std::string& description) {
    auto* sub = app.add_subcommand(name, description);
    sub->fallthrough();
    sub->footer(kFooter);
    return sub;
  }
};

}  // namespace

errors::Result<Invocation> ParseArgs(const std::vector<std::string>& args) {
  Parser p;
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them backwards
  try {
    p.app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    CLI::App* shown = &p.app;
    for (CLI::App* sub : p.app.get_subcommands()) shown = sub;
    p.inv.help = shown->help();
    return p.inv;
  } catch (const CLI::ParseError& e) {
    // Every other parse failure becomes a UsageError carrying CLI's message.
    return std::unexpected(errors::Make<UsageError>(e.what()));
  }
  auto subs = p.app.get_subcommands();
  // No command at all answers the root help instead of an error.
  if (subs.empty()) {
    p.inv.help = p.app.help();
    return p.inv;
  }
  p.inv.command = subs.front()->get_name();
  // `help` never runs as a command, so command is cleared; an unknown topic makes get_subcommand
  // throw, which becomes a UsageError naming it.
  if (p.inv.command == "help") {
    p.inv.command.clear();
    if (p.help_topic.empty()) {
      p.inv.help = p.app.help();
    } else {
      CLI::App* topic = nullptr;
      try {
        topic = p.app.get_subcommand(p.help_topic);
      } catch (const CLI::Error&) {
        return std::unexpected(errors::Make<UsageError>("no command " + p.help_topic));
      }
      p.inv.help = topic->help();
    }
    return p.inv;
  }
  // version < 0 means no --version; the declarations only make the two options exclusive, so
  // requiring one of them is checked here.
  if (p.inv.command == "revert" && p.inv.tag.empty() && p.inv.version < 0) {
    return std::unexpected(errors::Make<UsageError>("revert needs --version or --tag"));
  }
  // Casting to unsigned char keeps tolower defined for bytes above 127.
  std::ranges::transform(p.inv.arch, p.inv.arch.begin(),
                         [](unsigned char c) { return std::tolower(c); });
  return p.inv;
}

}  // namespace client
