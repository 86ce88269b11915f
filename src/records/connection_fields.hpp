#pragma once
// The remote end of a transfer: host, port, login name, password and SSH key.
// The dashboard's job configuration, the job channel's job details, the stored
// job and the protocol handler's request each carry these five fields, under
// these names and as optionals; a job handed from one form to the next takes
// them over unchanged.

namespace zyr::records {

template <typename To, typename From>
void copy_connection_fields(const From& from, To& to) {
  to.host = from.host;
  to.port = from.port;
  to.username = from.username;
  to.password = from.password;
  to.private_key_path = from.private_key_path;
}

}  // namespace zyr::records
