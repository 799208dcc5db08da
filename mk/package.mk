# The Debian package: `make package` builds morvosdbm_<version>_<arch>.deb
# with CPack in $(BUILD)/deb, a tree configured for Debian's layout
# (package/build_deb.sh), and copies it into $(BUILD)/. Install it with
#   apt install ./$(BUILD)/morvosdbm_<version>_<arch>.deb
# `make test` builds and checks it in the CTest test package.deb.
.PHONY: package

package: deps
	@deb=$$(package/build_deb.sh . $(BUILD)/deb $(JOBS)) && cp "$$deb" $(BUILD)/ && \
	  echo "package: $(BUILD)/$$(basename "$$deb")"
