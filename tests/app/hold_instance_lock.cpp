// Takes the instance lock in the folder given as its first argument, of the thing named by the
// second when given (else of the whole program), says "held" (or why not) on standard output and
// keeps it until standard input ends or the process is killed: the other process that the lock
// tests need.
#include <iostream>
#include <string>

#include "instance_lock.h"

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3)
        return 2;
    const instance_lock lock(argv[1], argc == 3 ? argv[2] : "");
    std::cout << (lock.result() == instance_lock::outcome::taken ? "held" : "not held") << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
    }
    return 0;
}
