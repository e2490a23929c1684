\name{restriction_sites}
\alias{restriction_sites}
\title{Restriction Enzymes Known by Name, and How Sites Are Written}
\description{
  Returns the table of restriction enzymes whose names may be given as
  \code{sites} to \code{\link{measure_probes}} and
  \code{\link{measure_genome}}, with their recognition sites as REBASE
  publishes them.
}
\usage{
restriction_sites()
}
\value{
  A data frame with one row per enzyme and the character columns
  \item{name}{the enzyme's name, such as \code{"HindIII"}.}
  \item{site}{its recognition site, 5' to 3' on one strand, with
    \code{"^"} where it cuts that strand: \code{"A^AGCTT"}.}
  \item{source}{where the site is published, and the protocols or arrays
    the enzyme is known from.}
  The table is read from \file{extdata/enzymes.csv} of the installed
  package.  It holds the enzymes of genotyping arrays (NspI, StyI, XbaI,
  HindIII), chromatin-conformation protocols (DpnII, MboI, HinfI, NlaIII,
  Csp6I, ...) and the common 4-, 6- and 8-cutters; enzymes that cut outside
  their recognition site (type IIS) are not in it.
}
\section{Writing sites}{
  Each element of \code{sites} is either an enzyme name from this table,
  in any case (\code{"NspI"}, \code{"nspi"}), or a site pattern; the two
  may be mixed in one vector.  A site pattern is written with
  \itemize{
    \item the bases A, C, G and T and the IUPAC ambiguity codes R (A or G),
      Y (C or T), S (C or G), W (A or T), K (G or T), M (A or C), B (not A),
      D (not C), H (not G), V (not T) and N (any base), in either case; a
      position with a code matches any of the bases it stands for, so
      \code{"RCATG|Y"} (NspI) occurs wherever one of ACATGC, ACATGT, GCATGC
      and GCATGT does;
    \item at most one cut mark, \code{"|"} or \code{"^"}: the enzyme cuts
      between the bases on either side of it.  Without a mark the cut lies
      before the first base.
  }
  A pattern with any other character (blanks, digits, the \code{(1/5)}
  offsets of type IIS notation), with more than one mark or without any
  base is an error naming it, and so is a name that is not in the table
  (the nearest known names are offered).

  Sites are matched on the given strand only: no reverse complement is
  tried.  Most type II sites are palindromes (the site read on the other
  strand is the same), so this loses nothing for them (every site in this table is
  one); for a site that is not, list its reverse complement as well.  Genome letters that are themselves
  ambiguity codes (N, R, ...) match no base of a site, and a site whose
  letters would run past the end of the sequence does not occur there.
  Where several sites occur at one position, the one listed first sets the
  cut; a degenerate site counts as the place it is listed at.
}
\seealso{
  \code{\link{measure_probes}}, \code{\link{measure_genome}}
}
\examples{
enzymes <- restriction_sites()
head(enzymes)
enzymes[enzymes$name \%in\% c("NspI", "StyI"), ]
}
\keyword{utilities}
