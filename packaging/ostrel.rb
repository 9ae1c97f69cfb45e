# Homebrew formula: builds ostrel from its release tarball with CMake.
#
# The tarball is what `cpack --config build/release/CPackSourceConfig.cmake` writes (ostrel-<version>.tar.gz).
# PLACEHOLDERS, to be filled in for each release: `url` (where the tarball is published) and `sha256`
# (`shasum -a 256 ostrel-<version>.tar.gz`); `homepage` likewise names no real address yet.
class Ostrel < Formula
  desc "Command-line tool for Komodo Core stacks and their Git repositories"
  homepage "https://example.invalid/ostrel" # PLACEHOLDER
  url "https://example.invalid/ostrel/releases/ostrel-0.1.0.tar.gz" # PLACEHOLDER
  sha256 "0000000000000000000000000000000000000000000000000000000000000000" # PLACEHOLDER

  depends_on "cmake" => :build
  depends_on "ninja" => :build
  depends_on "nlohmann-json" => :build
  depends_on "pkg-config" => :build
  # Opened at run time by absolute path rather than linked, so Homebrew's linkage check does not list it.
  depends_on "curl"
  depends_on "yaml-cpp"

  def install
    args = %w[
      -DOSTREL_BUILD_TESTS=OFF
      -DOSTREL_BASH_COMPLETION_DIR=etc/bash_completion.d
      -DOSTREL_ZSH_COMPLETION_DIR=share/zsh/site-functions
      -DOSTREL_FISH_COMPLETION_DIR=share/fish/vendor_completions.d
    ]
    system "cmake", "-S", ".", "-B", "build", "-G", "Ninja", *args, *std_cmake_args
    system "cmake", "--build", "build"
    system "cmake", "--install", "build"
  end

  test do
    assert_match "Komodo", shell_output("#{bin}/ostrel --help")
    assert_match "#compdef ostrel", (zsh_completion/"_ostrel").read
    assert_predicate bash_completion/"ostrel", :exist?
    assert_predicate fish_completion/"ostrel.fish", :exist?
    assert_predicate man1/"ostrel.1", :exist?
  end
end
