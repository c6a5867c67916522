// Checks for text from outside (a server, libvirt, a repository, the user)
// before it becomes an argument of another program: it must not read as an
// option, a path or more than one word there.
#pragma once
#include <string>

namespace zandrel {

// Names of machines, networks, pools and the like: not empty, no leading
// '-', no '/' or "..". Throws ValueError naming `what` otherwise.
void require_plain_name(const std::string& what, const std::string& name);

// A login name for ssh or rsync ("{user}@{address}"): not empty, no
// leading '-', none of "@", ":", "/", blanks or control characters.
void require_user_name(const std::string& user);

// An IPv4 or IPv6 address in its plain text form; anything else (a host
// name, an option, a path) throws ValueError naming `what`.
void require_ip_address(const std::string& what, const std::string& address);

// A path given to a program as an absolute file name: starts with '/'
// (so never an option) and holds no control characters.
void require_absolute_path(const std::string& what, const std::string& path);

}  // namespace zandrel
