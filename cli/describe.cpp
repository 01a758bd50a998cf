// moletrail-describe: writes, when the front end is built, what is made of
// its table of commands: the table the shells' completion scripts are
// written from, and the manual page with each command's synopsis line.
//   moletrail-describe completion
//   moletrail-describe manual TEMPLATE
#include <fstream>
#include <iostream>
#include <iterator>

#include "cli/commands.h"

int main(int argc, char** argv) {
    using namespace moletrail::cli;
    const std::string what = argc > 1 ? argv[1] : "";
    try {
        if (argc == 2 && what == "completion") {
            std::cout << completionTable(commandTable());
            return 0;
        }
        if (argc == 3 && what == "manual") {
            std::ifstream in(argv[2]);
            if (!in) throw std::runtime_error(std::string("cannot read ") + argv[2]);
            const std::string page{std::istreambuf_iterator<char>(in), {}};
            std::cout << manualPage(page, commandTable());
            return 0;
        }
    } catch (const std::exception& error) {
        std::cerr << "moletrail-describe: " << error.what() << '\n';
        return 1;
    }
    std::cerr << "usage: moletrail-describe completion | manual TEMPLATE\n";
    return 2;
}
