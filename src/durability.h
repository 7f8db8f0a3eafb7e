// How durable the work of a run must be when the program exits.
#pragma once

// Filled once by the front end from the command line; the engine reads it for each file
// it places, each backup it makes and each directory it creates or changes.
struct durability_request {
  // --sync: before the program exits 0, everything the run placed is on stable storage
  // under its name; a file's data and attributes reach it before its name does.
  bool sync = false;
};
