# Installs rcxcomm's jar, sources and javadoc jars and pom into a Maven
# repository directory in Maven's layout, each file with its .md5 and .sha1
# as a remote repository has them, and the artifact's maven-metadata.xml, so
# the directory serves as Maven's local repository and as a file: repository
# for Maven and Gradle alike.
#   cmake -DREPOSITORY=dir -DGROUP=g -DARTIFACT=a -DVERSION=v
#         -DJAR=f -DSOURCES=f -DJAVADOC=f -DPOM=f -P maven_install.cmake
if(NOT REPOSITORY)
  if(NOT DEFINED ENV{HOME})
    message(FATAL_ERROR "maven-install: HOME is not set; set RCXCOMM_MAVEN_REPOSITORY")
  endif()
  set(REPOSITORY $ENV{HOME}/.m2/repository)
endif()
string(REPLACE "." "/" _group_dir "${GROUP}")
set(_artifact_dir ${REPOSITORY}/${_group_dir}/${ARTIFACT})
set(_dir ${_artifact_dir}/${VERSION})
file(MAKE_DIRECTORY ${_dir})

function(_put source name)
  file(COPY_FILE ${source} ${_dir}/${name})
  foreach(_algo IN ITEMS MD5 SHA1)
    file(${_algo} ${source} _sum)
    string(TOLOWER ${_algo} _ext)
    file(WRITE ${_dir}/${name}.${_ext} "${_sum}")
  endforeach()
endfunction()

set(_base ${ARTIFACT}-${VERSION})
_put(${JAR} ${_base}.jar)
_put(${SOURCES} ${_base}-sources.jar)
_put(${JAVADOC} ${_base}-javadoc.jar)
_put(${POM} ${_base}.pom)

# The versions this repository holds of the artifact, this one among them.
file(GLOB _versions RELATIVE ${_artifact_dir} ${_artifact_dir}/*/${ARTIFACT}-*.pom)
list(TRANSFORM _versions REPLACE "/.*" "")
list(SORT _versions COMPARE NATURAL)
set(_list "")
foreach(_v IN LISTS _versions)
  string(APPEND _list "      <version>${_v}</version>\n")
endforeach()
list(GET _versions -1 _latest)
string(TIMESTAMP _now "%Y%m%d%H%M%S" UTC)
file(WRITE ${_artifact_dir}/maven-metadata.xml
"<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<metadata>
  <groupId>${GROUP}</groupId>
  <artifactId>${ARTIFACT}</artifactId>
  <versioning>
    <latest>${_latest}</latest>
    <release>${_latest}</release>
    <versions>
${_list}    </versions>
    <lastUpdated>${_now}</lastUpdated>
  </versioning>
</metadata>
")
foreach(_algo IN ITEMS MD5 SHA1)
  file(${_algo} ${_artifact_dir}/maven-metadata.xml _sum)
  string(TOLOWER ${_algo} _ext)
  file(WRITE ${_artifact_dir}/maven-metadata.xml.${_ext} "${_sum}")
endforeach()
message(STATUS "Installed ${GROUP}:${ARTIFACT}:${VERSION} into ${REPOSITORY}")
