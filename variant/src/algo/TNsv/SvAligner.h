// The external aligner of the SV call: a command that reads FASTQ on
// standard input and writes SAM on standard output, aligning to the
// reference named by its first argument (scripts/sv-align runs bwa mem).
//
//   runSvAligner("scripts/sv-align", "ref.fa", "tmp.fq", "tmp.sam", debug);
//
// The command text runs through /bin/sh, the reference path is passed as
// "$1" and the FASTQ and SAM files are opened here as the command's standard
// input and output, so no path is ever pasted into shell text and any name
// works.
#pragma once

#include <string>

// Throws RuntimeError naming the command when it cannot start, exits with a
// non-zero status or dies by a signal, and naming the file when the FASTQ
// cannot be read or the SAM cannot be created.  The command's standard
// error is passed on when keepStderr, else discarded.
void runSvAligner(const std::string& command, const std::string& referencePath, const std::string& fastqPath,
                  const std::string& samPath, bool keepStderr);
