/*
 * Registers the command that makes the web console's password hash. It hands RunPasswdCommand an
 * argument list rebuilt from the parsed --output option, along with the standard streams.
 */
#include "cli.h"
#include "passwd_command.h"

namespace qxr::site {

void AddPasswdCommand(CLI::App& app, CommandResult& result) {
    auto output = std::make_shared<std::string>();
    CLI::App* passwd = app.add_subcommand(
        "passwd", "Make the web console's operator password hash (console.password_file)");
    passwd
        ->add_option("--output,-o", *output,
                     "Write the hash to FILE (mode 0600, replaced whole) instead of standard "
                     "output")
        ->type_name("FILE");
    passwd->footer(
        "Reads the password twice without echo from a terminal (one line otherwise), 8 to 1024\n"
        "bytes, and writes its salted Argon2id hash.\n\n"
        "Exit status: 0 written; 1 a password refused (too short or long, the entries differ);\n"
        "2 bad usage or the file cannot be written.");
    passwd->callback([output, &result] {
        result.action = [output] {
            // The argument list takes pointers to writable characters, so the path is copied and
            // the flag is an array rather than a literal.
            std::string path = *output;
            char flag[] = "--output";
            char* args[] = {flag, path.data()};
            // With no file named the count is 0, so the two prepared words are not announced and
            // the hash goes to standard output.
            return RunPasswdCommand(path.empty() ? 0 : 2, args, stdin, stdout, stderr);
        };
    });
}

}  // namespace qxr::site
