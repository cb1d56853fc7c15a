#pragma once

#include <libpq-fe.h>

#include <expected>
#include <string>

namespace trob::snapshot_connect {

// The PostgreSQL client library's entry points that a live snapshot uses.
//
// The library is opened when a snapshot is collected, not when trob starts:
// with the TLS, Kerberos and LDAP libraries it pulls in it is more than twenty
// shared objects, and loading them took most of the start-up time of every
// run, though only `snapshot --connect` needs them. The members carry the
// client's own names.
struct ClientLibrary {
  decltype(&::PQconninfoParse) PQconninfoParse;
  decltype(&::PQconninfoFree) PQconninfoFree;
  decltype(&::PQfreemem) PQfreemem;
  decltype(&::PQconnectdbParams) PQconnectdbParams;
  decltype(&::PQfinish) PQfinish;
  decltype(&::PQstatus) PQstatus;
  decltype(&::PQconnectionNeedsPassword) PQconnectionNeedsPassword;
  decltype(&::PQuser) PQuser;
  decltype(&::PQerrorMessage) PQerrorMessage;
  decltype(&::PQexec) PQexec;
  decltype(&::PQexecParams) PQexecParams;
  decltype(&::PQresultStatus) PQresultStatus;
  decltype(&::PQresultErrorMessage) PQresultErrorMessage;
  decltype(&::PQclear) PQclear;
  decltype(&::PQntuples) PQntuples;
  decltype(&::PQnfields) PQnfields;
  decltype(&::PQftype) PQftype;
  decltype(&::PQgetisnull) PQgetisnull;
  decltype(&::PQgetvalue) PQgetvalue;
  decltype(&::PQgetlength) PQgetlength;
};

// Opens the client library on first use and keeps it for the rest of the
// process. The error says what could not be loaded and what to install.
std::expected<const ClientLibrary*, std::string> client_library();

}  // namespace trob::snapshot_connect
