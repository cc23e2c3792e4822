#!/usr/bin/perl
# ExifTool's reading of the files named on the command line, for the property
# conformance test: one "FILE<TAB>path" line per file, then one line per tag of
# the TIFF, EXIF, GPS and interoperability directories, the JPEG comments and
# the XMP packet, and ExifTool's warnings:
#   group (family 1)  format (family 6)  tag id  tag name  raw value  converted value
# The raw value comes before ExifTool's value conversion (numbers as stored,
# rationals as decimals, several values separated by spaces); the converted
# one is what `exiftool -n` prints. Backslash, tab, CR, LF and NUL are written
# as \\ \t \r \n \0; binary data as "\x01binary N"; lists joined with "; ".
use strict;
use warnings;
use Image::ExifTool;

binmode STDOUT;

sub Escape {
    my $v = shift;
    return '' unless defined $v;
    return "\x01binary " . length($$v) if ref $v eq 'SCALAR';
    return join('; ', map { Escape($_) } @$v) if ref $v eq 'ARRAY';
    return "\x01structure" if ref $v;
    $v =~ s/\\/\\\\/g;
    $v =~ s/\t/\\t/g;
    $v =~ s/\n/\\n/g;
    $v =~ s/\r/\\r/g;
    $v =~ s/\0/\\0/g;
    return $v;
}

my $et = Image::ExifTool->new;
$et->Options(Duplicates => 1, Unknown => 1, Binary => 0, PrintConv => 0, Charset => 'UTF8',
             Sort => 'File', SaveFormat => 1, Struct => 0);
for my $file (@ARGV) {
    print "FILE\t$file\n";
    $et->ExtractInfo($file);
    for my $tag ($et->GetFoundTags('File')) {
        my $group = $et->GetGroup($tag, 1);
        my $name = Image::ExifTool::GetTagName($tag);
        next unless $group =~ /^(IFD0|ExifIFD|GPS|InteropIFD|XMP-.*)$/ ||
                    ($group eq 'File' && $name eq 'Comment') || ($group eq 'ExifTool' && $name eq 'Warning');
        my $format = $et->GetGroup($tag, 6) // '';
        # In list context: a list value comes whole.
        my @raw = $et->GetValue($tag, 'Raw');
        my @value = $et->GetValue($tag, 'ValueConv');
        print join("\t", $group, $format, Escape($et->GetTagID($tag)), $name,
                   Escape(@raw > 1 ? \@raw : $raw[0]), Escape(@value > 1 ? \@value : $value[0])), "\n";
    }
}
